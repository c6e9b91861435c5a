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

struct Counted {
  int Files = 0;
  std::int64_t Bytes = 0;
};

// What Count finds below `listing`, which it closes then.
Counted CountAndClose(Win32Listings& listings, ListingHandle listing) {
  Counted counted;
  Count(listings, listing, &counted.Files, &counted.Bytes);
  listings.Close(listing);
  return counted;
}

TEST(Win32Listings, SystemThatRefusesTheBasicLevelIsAskedForTheFullOneFromThenOn) {
  const ScratchTree tree;
  Win32Listings listings(RefusingSystem::FindFirst);
  for (int pass = 0; pass < 2; ++pass) {
    const ListingHandle top = listings.Open(tree.Root() + "\\", kNoListing);
    ASSERT_NE(top, kNoListing);
    const Counted counted = CountAndClose(listings, top);
    EXPECT_EQ(counted.Files, 2);
    EXPECT_EQ(counted.Bytes, 8);
  }
  EXPECT_EQ(RefusingSystem::basic, 1) << "refused once, then never asked";
  EXPECT_EQ(RefusingSystem::full, 4) << "two listings a pass";
}

// A subdirectory handed over unopened is listed by the instance that adopts
// it, by the path that its parent's listing made from the exact name; one
// renamed since cannot be, and leaves that instance as empty as it was.
TEST(Win32Listings, SubdirectoryHandedOverUnopenedIsListedWhereItIsAdopted) {
  const ScratchTree tree;
  Win32Listings lister;
  const ListingHandle top = lister.Open(tree.Root() + "\\", kNoListing);
  ASSERT_NE(top, kNoListing);
  Win32Listings::Moved first;
  Win32Listings::Moved second;
  DirectoryEntry entry;
  while (lister.Next(top, &entry)) {
    if (entry.Name == "s") {
      first = lister.DetachUnopened(top);
      second = lister.DetachUnopened(top);
    }
  }
  lister.Close(top);
  ASSERT_TRUE(first.Unopened);

  Win32Listings taker;
  const ListingHandle adopted = taker.Adopt(std::move(first));
  ASSERT_EQ(adopted, 0);
  const Counted counted = CountAndClose(taker, adopted);
  EXPECT_EQ(counted.Files, 1);
  EXPECT_EQ(counted.Bytes, 5);

  const std::string from = tree.Root() + "\\s";
  ASSERT_TRUE(MoveFileA(from.c_str(), (from + "2").c_str()));
  EXPECT_EQ(taker.Adopt(std::move(second)), kNoListing);
  ASSERT_TRUE(MoveFileA((from + "2").c_str(), from.c_str()));
}

} // namespace
} // namespace tally
