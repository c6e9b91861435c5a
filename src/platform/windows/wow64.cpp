// wow64.cpp: what the 32-bit program does differently under WOW64.
#include "platform/windows/wow64.h"

#include <algorithm>

#include <windows.h>

namespace tally {
namespace {

// The calls of later systems, in the shapes their headers give them (the
// build declares only what Windows XP has).
using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, BOOL*);
using DisableRedirectionFunction = BOOL(WINAPI*)(void**);
using ProcessGroupsFunction = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
using ActiveProcessorsFunction = DWORD(WINAPI*)(WORD);

// `name` from KERNEL32.dll, null where this Windows lacks it.
template <class Function> Function KernelFunction(const char* name) {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr)
    return nullptr;
  // Through void (*)(), which the compiler takes as a cast of any function
  // pointer: GetProcAddress's own type matches none of the calls.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, name)));
}

bool UnderWow64() {
  const auto isWow64 = KernelFunction<IsWow64ProcessFunction>("IsWow64Process");
  BOOL wow64 = FALSE;
  return isWow64 != nullptr && isWow64(GetCurrentProcess(), &wow64) && wow64;
}

unsigned Ones(DWORD_PTR mask) {
  unsigned count = 0;
  for (; mask != 0; mask &= mask - 1)
    ++count;
  return count;
}

// The active processors of every group this process may run in; 0 before
// Windows 7, which has no groups.
unsigned ProcessorsOfProcessGroups() {
  const auto groupsOf = KernelFunction<ProcessGroupsFunction>("GetProcessGroupAffinity");
  const auto active = KernelFunction<ActiveProcessorsFunction>("GetActiveProcessorCount");
  if (groupsOf == nullptr || active == nullptr)
    return 0;
  USHORT groups[64];
  USHORT count = 64;
  if (!groupsOf(GetCurrentProcess(), &count, groups) || count == 0) {
    // More groups than room (no Windows has that many yet): all of them.
    constexpr WORD kAllGroups = 0xFFFF;
    return static_cast<unsigned>(active(kAllGroups));
  }
  unsigned processors = 0;
  for (USHORT i = 0; i < count && i < 64; ++i)
    processors += static_cast<unsigned>(active(groups[i]));
  return processors;
}

} // namespace

FileSystemView SeeNativeFileSystem() {
  if (!UnderWow64())
    return FileSystemView::Plain;
  const auto disable = KernelFunction<DisableRedirectionFunction>("Wow64DisableWow64FsRedirection");
  // The value it gives back would turn redirection on again; it stays off
  // for the thread's life.
  void* previous = nullptr;
  return disable != nullptr && disable(&previous) ? FileSystemView::Native
                                                  : FileSystemView::Redirected;
}

WideString SystemWindowsDirectory() {
  WideString directory(MAX_PATH, L'\0');
  UINT length = GetSystemWindowsDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
  if (length >= directory.size()) {
    // The room it needs, its terminating zero included.
    directory.resize(length);
    length = GetSystemWindowsDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
    if (length >= directory.size())
      length = 0;
  }
  directory.resize(length);
  return directory;
}

unsigned UsableProcessorCount(const ProcessorCounts& counts) {
  // The most that a 32-bit affinity mask can hold.
  constexpr unsigned kMaskBits = 32;
  unsigned processors = counts.InAffinityMask;
  if (counts.UnderWow64 && (processors == 0 || processors >= kMaskBits)) {
    const unsigned behind =
        counts.InProcessGroups != 0 ? counts.InProcessGroups : counts.OfNativeSystem;
    processors = std::max(processors, behind);
  }
  return std::max(processors, 1u);
}

unsigned UsableProcessorsOnWindows() {
  ProcessorCounts counts;
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    counts.InAffinityMask = Ones(process);
  counts.UnderWow64 = UnderWow64();
  if (counts.UnderWow64) {
    counts.InProcessGroups = ProcessorsOfProcessGroups();
    SYSTEM_INFO native{};
    GetNativeSystemInfo(&native);
    counts.OfNativeSystem = native.dwNumberOfProcessors;
  }
  return UsableProcessorCount(counts);
}

} // namespace tally
