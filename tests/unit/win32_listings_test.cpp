// win32_listings_test.cpp: a Windows walk's listings on real directories,
// where the fake volume cannot stand in: the search level that systems
// before Windows 7 refuse.
#include "platform/windows/listings.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tally {
namespace {

// The system's search as Windows XP and Vista answer it: the basic level is
// an invalid parameter.
struct RefusingSystem {
  static int basic;
  static int full;
  static HANDLE WINAPI FindFirst(LPCWSTR name, FINDEX_INFO_LEVELS level, LPVOID data,
                                 FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
    if (level == FindExInfoBasic || flags != 0) {
      ++basic;
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    ++full;
    return FindFirstFileExW(name, level, data, search, filter, flags);
  }
};
int RefusingSystem::basic = 0;
int RefusingSystem::full = 0;

// A directory below the temporary directory, removed again with its files.
class ScratchTree {
public:
  ScratchTree() {
    char temp[MAX_PATH];
    const DWORD length = GetTempPathA(MAX_PATH, temp);
    root_ = std::string(temp, length) + "tally-listings-" + std::to_string(GetCurrentProcessId());
    Directory("");
    Directory("\\s");
    File("\\f", 3);
    File("\\s\\g", 5);
  }
  ~ScratchTree() {
    DeleteFileA((root_ + "\\s\\g").c_str());
    DeleteFileA((root_ + "\\f").c_str());
    RemoveDirectoryA((root_ + "\\s").c_str());
    RemoveDirectoryA(root_.c_str());
  }
  const std::string& Root() const { return root_; }

private:
  void Directory(const std::string& below) {
    ASSERT_TRUE(CreateDirectoryA((root_ + below).c_str(), nullptr)) << root_ + below;
  }
  void File(const std::string& below, DWORD size) {
    const HANDLE file = CreateFileA((root_ + below).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << root_ + below;
    const std::string bytes(size, 'x');
    DWORD written = 0;
    WriteFile(file, bytes.data(), size, &written, nullptr);
    CloseHandle(file);
  }
  std::string root_;
};

// Files and bytes below `listing`, each subdirectory opened right after it
// was delivered, as the walk opens it.
void Count(Win32Listings& listings, ListingHandle listing, int* files, std::int64_t* bytes) {
  DirectoryEntry entry;
  while (listings.Next(listing, &entry)) {
    if (entry.Name == "." || entry.Name == "..")
      continue;
    if (entry.Kind == EntryKind::File) {
      ++*files;
      *bytes += entry.Size;
      continue;
    }
    const ListingHandle child = listings.Open(std::string(), listing);
    ASSERT_NE(child, kNoListing) << entry.Name;
    Count(listings, child, files, bytes);
    listings.Close(child);
  }
}

TEST(Win32Listings, SystemThatRefusesTheBasicLevelIsAskedForTheFullOneFromThenOn) {
  const ScratchTree tree;
  Win32Listings listings(RefusingSystem::FindFirst);
  for (int pass = 0; pass < 2; ++pass) {
    const ListingHandle top = listings.Open(tree.Root() + "\\", kNoListing);
    ASSERT_NE(top, kNoListing);
    int files = 0;
    std::int64_t bytes = 0;
    Count(listings, top, &files, &bytes);
    listings.Close(top);
    EXPECT_EQ(files, 2);
    EXPECT_EQ(bytes, 8);
  }
  EXPECT_EQ(RefusingSystem::basic, 1) << "refused once, then never asked";
  EXPECT_EQ(RefusingSystem::full, 4) << "two listings a pass";
}

} // namespace
} // namespace tally
