// wow64.cpp: what the 32-bit program does differently under WOW64.
#include "platform/windows/wow64.h"

#include <algorithm>
#include <utility>

#include <windows.h>

#include "platform/errors.h"

namespace tally {
namespace {

// The calls of later systems, in the shapes their headers give them (the
// build declares only what Windows XP has).
using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, BOOL*);
using DisableRedirectionFunction = BOOL(WINAPI*)(void**);
using RevertRedirectionFunction = BOOL(WINAPI*)(void*);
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

// What the process knows of the redirector, asked once.
struct Redirector {
  bool Wow64 = false;
  // Null where the system lacks them (before Windows XP x64).
  DisableRedirectionFunction Disable = nullptr;
  RevertRedirectionFunction Revert = nullptr;
};

Redirector AskForRedirector() {
  Redirector redirector;
  const auto isWow64 = KernelFunction<IsWow64ProcessFunction>("IsWow64Process");
  BOOL wow64 = FALSE;
  redirector.Wow64 = isWow64 != nullptr && isWow64(GetCurrentProcess(), &wow64) && wow64;
  if (redirector.Wow64) {
    redirector.Disable =
        KernelFunction<DisableRedirectionFunction>("Wow64DisableWow64FsRedirection");
    redirector.Revert = KernelFunction<RevertRedirectionFunction>("Wow64RevertWow64FsRedirection");
  }
  return redirector;
}

const Redirector& ProcessRedirector() {
  static const Redirector redirector = AskForRedirector();
  return redirector;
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

bool UnderWow64() {
  return ProcessRedirector().Wow64;
}

NativeFileSystemScope::NativeFileSystemScope() {
  const Redirector& redirector = ProcessRedirector();
  if (!redirector.Wow64)
    return;
  turnedOff_ = redirector.Disable != nullptr && redirector.Revert != nullptr &&
               redirector.Disable(&previous_);
  if (!turnedOff_)
    throw RunError("WOW64", "the file system redirector cannot be turned off, so System32 "
                            "would be measured as SysWOW64");
}

NativeFileSystemScope::~NativeFileSystemScope() {
  if (turnedOff_)
    ProcessRedirector().Revert(previous_);
}

bool CanSeeNativeFileSystem() {
  const Redirector& redirector = ProcessRedirector();
  void* previous = nullptr;
  return !redirector.Wow64 || (redirector.Disable != nullptr && redirector.Revert != nullptr &&
                               redirector.Disable(&previous) && redirector.Revert(previous));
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

bool DirectoryIdOf(const WideString& path, DirectoryId* id) {
  const HANDLE directory = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL known = GetFileInformationByHandle(directory, &info);
  CloseHandle(directory);
  if (!known)
    return false;
  id->Volume = info.dwVolumeSerialNumber;
  id->Object = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

WindowsFolder WindowsFolderNamed(WideString name) {
  WindowsFolder folder;
  folder.Name = std::move(name);
  folder.IdKnown = !folder.Name.empty() && DirectoryIdOf(folder.Name, &folder.Id);
  return folder;
}

WindowsFolder WindowsFolderOfWow64() {
  return UnderWow64() ? WindowsFolderNamed(SystemWindowsDirectory()) : WindowsFolder();
}

WideString System32ForSysnative(WideStringView path, const WindowsFolder& windows) {
  if (windows.Name.empty())
    return WideString();
  WideString native = System32ForSysnativeByName(path, windows.Name);
  const std::size_t folder = SysnativeFolderLength(path);
  if (!native.empty() || !windows.IdKnown || folder == WideStringView::npos)
    return native;
  // Another name for it: asked of the system only for a path that names a
  // Sysnative, which few do.
  DirectoryId id;
  if (!DirectoryIdOf(WideString(path.substr(0, folder)), &id) || !(id == windows.Id))
    return WideString();
  return System32InPlaceOfSysnative(path, folder);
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
