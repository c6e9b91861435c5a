// wow64.h: the 32-bit tally.exe on 64-bit Windows, where it runs under
// WOW64: its file system redirector, which would show it SysWOW64 wherever a
// path names System32, and the processors its 32-bit calls cannot count.
//
// Every call of a later Windows is looked up at run time, never imported,
// so that Windows XP SP3 still loads the program.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/windows/paths.h"

namespace tally {

// Whether this process runs under WOW64, asked of the system once.
bool UnderWow64();

// Under WOW64, the calling thread's redirector off for the life of the
// scope and back on (as it was) at its end; nothing on 32-bit Windows. Held
// around each call that names a path to the system, and only there: with
// the redirector off, a library that the system or the run-time library
// loads late (for a system message, for the console) is looked for in the
// 64-bit System32, where its 32-bit self is not. A search or a file already
// open needs none: the redirector acts on the names of paths alone.
class NativeFileSystemScope {
public:
  // Throws a RunError where the system does not turn it off, so that no
  // path is ever looked at with SysWOW64 in System32's place.
  NativeFileSystemScope();
  ~NativeFileSystemScope();
  NativeFileSystemScope(const NativeFileSystemScope&) = delete;
  NativeFileSystemScope& operator=(const NativeFileSystemScope&) = delete;

private:
  void* previous_ = nullptr;
  bool turnedOff_ = false;
};

// True when the calling thread can look at the file system as it is: on
// 32-bit Windows, and under WOW64 once the system turned the thread's
// redirector off (and on again) when asked. A thread that cannot does not
// walk.
bool CanSeeNativeFileSystem();

// The Windows folder shared by all users (C:\Windows), as the system names
// it; empty when it cannot tell.
WideString SystemWindowsDirectory();

// The volume and object of the directory `path`; false if the system cannot
// tell.
bool DirectoryIdOf(const WideString& path, DirectoryId* id);

// The folder whose `Sysnative` names the 64-bit System32 under WOW64: its
// name and, where the system tells, the identity of the directory, which
// tells it under any other name (another drive letter for its volume, its
// short name, a junction). An empty name stands for none (32-bit Windows).
struct WindowsFolder {
  WideString Name;
  DirectoryId Id;
  bool IdKnown = false;
};

// The folder `name`, its identity asked of the system.
WindowsFolder WindowsFolderNamed(WideString name);

// The Windows folder under WOW64, none on 32-bit Windows.
WindowsFolder WindowsFolderOfWow64();

// `path` (as the system resolves it, SystemFormOf) with its first component
// named Sysnative named System32 where the folder before it is `windows`,
// by name (System32ForSysnativeByName) or else by identity; empty where it is not, and
// where `windows` is none. Under WOW64 with the redirector off the alias no
// longer exists: this is how it keeps its meaning.
WideString System32ForSysnative(WideStringView path, const WindowsFolder& windows);

// The counts that decide how many processors a process may run on.
struct ProcessorCounts {
  // Processors set in the process's affinity mask; under WOW64 the mask
  // holds only the first 32 of them.
  unsigned InAffinityMask = 0;
  bool UnderWow64 = false;
  // The active processors of the process's processor groups, 0 where the
  // system has no groups (before Windows 7) or cannot tell.
  unsigned InProcessGroups = 0;
  // The processors the native system reports for the process's group, 0
  // when unknown.
  unsigned OfNativeSystem = 0;
};

// How many processors the process may run on, from `counts`; at least 1.
// The mask decides, but for a WOW64 process whose mask is full (or empty):
// then the 64-bit mask behind it may hold more, and the processor groups
// (else the native system) tell how many.
unsigned UsableProcessorCount(const ProcessorCounts& counts);

// UsableProcessorCount of this process, asked of the system.
unsigned UsableProcessorsOnWindows();

} // namespace tally
