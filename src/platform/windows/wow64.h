// wow64.h: the 32-bit tally.exe on 64-bit Windows, where it runs under
// WOW64: its file system redirector, which would show it SysWOW64 wherever a
// path names System32, and the processors its 32-bit calls cannot count.
//
// Every call of a later Windows is looked up at run time, never imported,
// so that Windows XP SP3 still loads the program.
#pragma once

#include <cstdint>

#include "platform/windows/paths.h"

namespace tally {

// What the file system looks like to a thread after SeeNativeFileSystem.
enum class FileSystemView : std::uint8_t {
  // 32-bit Windows: there is no redirector, and nothing was called.
  Plain,
  // WOW64, the redirector off: System32 is System32 and SysWOW64 SysWOW64,
  // as 64-bit programs and Explorer see them; Sysnative no longer exists.
  Native,
  // WOW64, the redirector still on, as the system refused to turn it off.
  Redirected,
};

// Turns the redirector off for the calling thread under WOW64 (it is a
// setting of each thread, and a new thread starts with it on); does
// nothing on 32-bit Windows. Says which view the thread has now.
FileSystemView SeeNativeFileSystem();

// The Windows folder shared by all users (C:\Windows), as the system names
// it; empty when it cannot tell.
WideString SystemWindowsDirectory();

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
