// wow64_test.cpp: the 32-bit program on 64-bit Windows: the processors it
// counts, the file system redirector, which each call that names a path
// turns off for itself, and the Sysnative alias under each of its folder's
// names. Run in a 32-bit and in a 64-bit Wine prefix alike.
#include "platform/windows/wow64.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/threads.h"
#include "platform/windows/listings.h"

namespace tally {
namespace {

TEST(Wow64, ProcessorsBeyondWhatA32BitMaskHolds) {
  struct Case {
    const char* what;
    ProcessorCounts counts;
    unsigned processors;
  };
  const Case cases[] = {
      {"32-bit Windows: the mask", {8, false, 0, 0}, 8},
      {"32-bit Windows, mask unknown", {0, false, 0, 0}, 1},
      {"WOW64, a mask that is not full holds them all", {12, true, 12, 12}, 12},
      {"WOW64, affinity set below the group", {4, true, 64, 64}, 4},
      {"WOW64, a full mask: the group's 64", {32, true, 64, 64}, 64},
      {"WOW64, a full mask: two groups", {32, true, 128, 64}, 128},
      {"WOW64, a full mask, no groups (Vista): the native system", {32, true, 0, 48}, 48},
      {"WOW64, a mask of exactly 32", {32, true, 32, 32}, 32},
      {"WOW64, a full mask, nothing else known", {32, true, 0, 0}, 32},
      {"WOW64, the mask is above the first 32", {0, true, 48, 48}, 48},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UsableProcessorCount(c.counts), c.processors) << c.what;
}

TEST(Wow64, ThisProcessCountsAtLeastTheProcessorsOfItsMask) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  unsigned inMask = 0;
  for (; process != 0; process &= process - 1)
    ++inMask;
  EXPECT_GE(UsableProcessorsOnWindows(), inMask);
}

// The files directly in `folder`, as the calling thread sees them.
int FilesIn(const wchar_t* folder) {
  WIN32_FIND_DATAW data;
  const HANDLE search = FindFirstFileW((WideString(folder) + L"\\*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE)
    return -1;
  int files = 0;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      ++files;
  } while (FindNextFileW(search, &data));
  FindClose(search);
  return files;
}

bool ThisProcessUnderWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// The files of System32 and SysWOW64 as the calling thread sees them, in
// the scope and after it.
struct Seen {
  int System32InScope = -2;
  int SysWow64InScope = -2;
  int System32After = -2;
  bool CanSee = false;
};

void LookInAndAfterTheScope(void* seen) {
  Seen& what = *static_cast<Seen*>(seen);
  what.CanSee = CanSeeNativeFileSystem();
  {
    const NativeFileSystemScope native;
    what.System32InScope = FilesIn(L"C:\\windows\\system32");
    what.SysWow64InScope = FilesIn(L"C:\\windows\\syswow64");
  }
  what.System32After = FilesIn(L"C:\\windows\\system32");
}

// In the scope System32 is System32, on the main thread and on one started
// later (each thread has its own redirector); after it, the thread sees
// what a 32-bit program sees, SysWOW64 as System32, as the system's
// libraries loaded late need.
TEST(Wow64, ScopeTurnsTheRedirectorOffOnEveryThreadForItsLifeAlone) {
  const bool wow64 = ThisProcessUnderWow64();
  EXPECT_EQ(UnderWow64(), wow64);
  Seen onMain;
  LookInAndAfterTheScope(&onMain);
  EXPECT_TRUE(onMain.CanSee);
  ASSERT_GT(onMain.System32InScope, 0);
  if (wow64) {
    EXPECT_NE(onMain.System32InScope, onMain.SysWow64InScope) << "System32 is not SysWOW64";
    EXPECT_EQ(onMain.System32After, onMain.SysWow64InScope) << "the redirector is on again";
  } else {
    EXPECT_EQ(onMain.System32After, onMain.System32InScope);
  }
  Seen onThread;
  {
    ThreadGroup threads;
    ASSERT_TRUE(threads.Start(LookInAndAfterTheScope, &onThread));
  }
  EXPECT_TRUE(onThread.CanSee);
  EXPECT_EQ(onThread.System32InScope, onMain.System32InScope);
  EXPECT_EQ(onThread.System32After, onMain.System32After);
}

TEST(Wow64, WindowsFolderIsKnownUnderWow64Alone) {
  const WindowsFolder windows = WindowsFolderOfWow64();
  if (!ThisProcessUnderWow64()) {
    EXPECT_TRUE(windows.Name.empty());
    return;
  }
  EXPECT_EQ(windows.Name, SystemWindowsDirectory());
  EXPECT_TRUE(windows.IdKnown);
}

// A folder below the temporary directory with a long name, so that it
// has a short one, removed again.
class LongNamedFolder {
public:
  LongNamedFolder() {
    wchar_t temp[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    path_ = WideString(temp, length) + L"tally windows folder " +
            std::to_wstring(GetCurrentProcessId()).c_str();
    created_ = CreateDirectoryW(path_.c_str(), nullptr) != 0;
  }
  ~LongNamedFolder() {
    if (created_)
      RemoveDirectoryW(path_.c_str());
  }
  bool Created() const { return created_; }
  const WideString& Path() const { return path_; }
  WideString ShortPath() const {
    wchar_t name[MAX_PATH];
    const DWORD length = GetShortPathNameW(path_.c_str(), name, MAX_PATH);
    return length > 0 && length < MAX_PATH ? WideString(name, length) : WideString();
  }

private:
  WideString path_;
  bool created_ = false;
};

// Each form in which a path names the Windows folder's Sysnative, as it is
// typed: the system expands it (forward slashes become backslashes, a
// device path keeps its prefix), and the NT form is taken as written. In
// both prefixes: the mapping is the same wherever a Windows folder is
// known, and only WOW64 has one.
TEST(Wow64, SysnativeIsSystem32InEveryFormOfThePath) {
  const WindowsFolder windows = WindowsFolderNamed(L"C:\\windows");
  ASSERT_TRUE(windows.IdKnown);
  struct Case {
    const char* typed;
    const wchar_t* system;
  };
  const Case cases[] = {
      {"C:\\windows\\Sysnative", L"C:\\windows\\System32"},
      {"C:/Windows/SYSNATIVE/drivers", L"C:\\Windows\\System32\\drivers"},
      {"C:\\windows\\system32\\..\\sysnative\\.\\drivers", L"C:\\windows\\System32\\drivers"},
      {"\\\\?\\C:\\windows\\Sysnative\\drivers", L"\\\\?\\C:\\windows\\System32\\drivers"},
      {"//?/C:/windows/Sysnative", L"\\\\?\\C:\\windows\\System32"},
      {"\\\\.\\C:\\windows\\Sysnative", L"\\\\.\\C:\\windows\\System32"},
      {"//./C:/windows/Sysnative/drivers", L"\\\\.\\C:\\windows\\System32\\drivers"},
      {"\\??\\C:\\windows\\Sysnative\\drivers", L"\\??\\C:\\windows\\System32\\drivers"},
      {"C:\\windows\\Sysnative.txt", L""},
      {"C:\\windows\\system32\\Sysnative", L""},
  };
  for (const Case& c : cases) {
    const ExpandedPath expanded = ExpandNamedPath(c.typed, PathText::CodePage, windows);
    if (*c.system != L'\0') {
      EXPECT_EQ(expanded.Path, WideString(c.system)) << c.typed;
      EXPECT_EQ(expanded.Full, WideString(c.system)) << c.typed;
    } else {
      EXPECT_EQ(SysnativeFolderLength(expanded.Full) == WideStringView::npos ||
                    expanded.Full.find(L"System32\\") == WideString::npos,
                true)
          << c.typed;
      EXPECT_EQ(expanded.Path, WideFromAnsi(c.typed)) << c.typed;
    }
  }
}

// Under another name of the folder (its short name here; another drive
// letter for its volume, a junction), the system tells that it is the
// same directory.
TEST(Wow64, SysnativeOfTheWindowsFolderUnderAnotherNameIsSystem32) {
  const LongNamedFolder folder;
  ASSERT_TRUE(folder.Created());
  const WindowsFolder windows = WindowsFolderNamed(folder.Path());
  ASSERT_TRUE(windows.IdKnown);
  const WideString shortName = folder.ShortPath();
  if (shortName.empty() || shortName == folder.Path())
    GTEST_SKIP() << "no short name for the folder";
  EXPECT_EQ(System32ForSysnative(shortName + L"\\Sysnative\\x", windows),
            shortName + L"\\System32\\x");
  EXPECT_EQ(System32ForSysnative(L"\\\\?\\" + shortName + L"\\sysnative", windows),
            L"\\\\?\\" + shortName + L"\\System32");
  // Another folder is not the Windows folder under any name.
  EXPECT_EQ(System32ForSysnative(L"C:\\users\\Sysnative", windows), WideString());
  EXPECT_EQ(System32ForSysnative(folder.Path() + L"\\Sysnative", WindowsFolder()), WideString());
}

} // namespace
} // namespace tally
