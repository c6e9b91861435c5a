// wow64_test.cpp: the 32-bit program on 64-bit Windows: the processors it
// counts, and the file system redirector, which each thread turns off for
// itself. Run in a 32-bit and in a 64-bit Wine prefix alike.
#include "platform/windows/wow64.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/threads.h"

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

struct Seen {
  int System32 = -2;
};

void CountSystem32(void* seen) {
  static_cast<Seen*>(seen)->System32 = FilesIn(L"C:\\windows\\system32");
}

// A thread starts with the redirector on, whatever the thread that started
// it did: each walker turns it off for itself.
TEST(Wow64, ThreadStartedAfterTheMainThreadTurnedRedirectionOffSeesWhatItSees) {
  const FileSystemView view = SeeNativeFileSystem();
  BOOL wow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow64);
  EXPECT_EQ(view, wow64 ? FileSystemView::Native : FileSystemView::Plain);
  const int onMain = FilesIn(L"C:\\windows\\system32");
  ASSERT_GT(onMain, 0);
  if (wow64) {
    EXPECT_NE(onMain, FilesIn(L"C:\\windows\\syswow64")) << "System32 is not SysWOW64";
  }
  Seen seen;
  {
    ThreadGroup threads;
    ASSERT_TRUE(threads.Start(CountSystem32, &seen));
  }
  EXPECT_EQ(seen.System32, onMain);
}

} // namespace
} // namespace tally
