// windows_search_test.cpp: the short names that a listing at the basic level
// takes from its second search, also when the directory changes in between.
#include "platform/windows_search.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tally {
namespace {

FoundEntry Entry(const char* name, bool directory, std::uint64_t created,
                 const char* shortName = "") {
  FoundEntry entry;
  entry.Name = name;
  entry.ShortName = shortName;
  entry.Directory = directory;
  entry.Created = created;
  return entry;
}

// One directory, as its searches at the basic and at the full level see it.
class TwoListings final : public SearchCalls {
public:
  TwoListings(std::vector<FoundEntry> basic, std::vector<FoundEntry> full)
      : listings_{std::move(basic), std::move(full)} {}

  Outcome StartSearch(const std::string&, SearchLevel level, SearchId* search,
                      FoundEntry* first) override {
    const int id = static_cast<int>(level);
    EXPECT_FALSE(open_[id]) << "one search of each level at a time";
    if (listings_[id].empty())
      return Outcome::NotFound;
    ++started_[id];
    open_[id] = true;
    next_[id] = 1;
    *search = id;
    *first = listings_[id].front();
    return Outcome::Found;
  }
  bool NextFound(SearchId search, FoundEntry* entry) override {
    const std::vector<FoundEntry>& listing = listings_[search];
    if (next_[search] >= listing.size())
      return false;
    *entry = listing[next_[search]++];
    return true;
  }
  void EndSearch(SearchId search) override { open_[search] = false; }

  int Started(SearchLevel level) const { return started_[static_cast<int>(level)]; }
  bool AnyOpen() const { return open_[0] || open_[1]; }

private:
  std::vector<FoundEntry> listings_[2];
  std::size_t next_[2] = {};
  bool open_[2] = {};
  int started_[2] = {};
};

// The names that a listing of the directory delivers, blank-separated.
std::string ListedNames(TwoListings& calls) {
  WindowsSearch search(calls);
  const ListingHandle listing = search.OpenListing("C:\\t\\");
  EXPECT_NE(listing, kNoListing);
  std::string names;
  DirectoryEntry entry;
  while (search.NextEntry(listing, &entry))
    names += (names.empty() ? "" : " ") + std::string(entry.Name);
  search.CloseListing(listing);
  EXPECT_FALSE(calls.AnyOpen()) << "every search is ended";
  return names;
}

TEST(WindowsSearch, ShortNameIsThatOfTheEntryAtTheSamePosition) {
  // The basic level: two directories whose names the code page lacks, both
  // listed as "???", and no short names.
  const std::vector<FoundEntry> basic = {
      Entry(".", true, 0),  Entry("..", true, 0),   Entry("a", false, 1), Entry("???", true, 10),
      Entry("b", false, 2), Entry("???", true, 11), Entry("c", false, 3),
  };
  struct Case {
    const char* what;
    std::vector<FoundEntry> full;
    const char* names;
  };
  const Case cases[] = {
      {"unchanged",
       {Entry(".", true, 0), Entry("..", true, 0), Entry("a", false, 1),
        Entry("???", true, 10, "JA~1"), Entry("b", false, 2), Entry("???", true, 11, "ZH~1"),
        Entry("c", false, 3)},
       ". .. a JA~1 b ZH~1 c"},
      {"an entry added in between shifts the rest",
       {Entry(".", true, 0), Entry("..", true, 0), Entry("a", false, 1), Entry("new", true, 12),
        Entry("???", true, 10, "JA~1"), Entry("b", false, 2), Entry("???", true, 11, "ZH~1"),
        Entry("c", false, 3)},
       ". .. a b c"},
      {"another directory of the same listed name in its place",
       {Entry(".", true, 0), Entry("..", true, 0), Entry("a", false, 1),
        Entry("???", true, 13, "KO~1"), Entry("b", false, 2), Entry("???", true, 11, "ZH~1"),
        Entry("c", false, 3)},
       ". .. a b c"},
      {"the second search ends early",
       {Entry(".", true, 0), Entry("..", true, 0), Entry("a", false, 1)},
       ". .. a b c"},
      {"the second search fails to start", {}, ". .. a b c"},
      {"a short name that the code page lacks too",
       {Entry(".", true, 0), Entry("..", true, 0), Entry("a", false, 1),
        Entry("???", true, 10, "?~1"), Entry("b", false, 2), Entry("???", true, 11, "ZH~1"),
        Entry("c", false, 3)},
       ". .. a b ZH~1 c"},
  };
  for (const Case& c : cases) {
    TwoListings calls(basic, c.full);
    EXPECT_EQ(ListedNames(calls), c.names) << c.what;
    EXPECT_LE(calls.Started(SearchLevel::Full), 1) << c.what << ": one second search at most";
  }
}

TEST(WindowsSearch, NoSecondSearchWithoutADirectoryThatNeedsAShortName) {
  TwoListings calls(
      {Entry(".", true, 0), Entry("..", true, 0), Entry("??.txt", false, 1), Entry("d", true, 2)},
      {Entry(".", true, 0)});
  EXPECT_EQ(ListedNames(calls), ". .. ??.txt d");
  EXPECT_EQ(calls.Started(SearchLevel::Full), 0);
}

} // namespace
} // namespace tally
