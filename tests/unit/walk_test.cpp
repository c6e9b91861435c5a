// walk_test.cpp: the directory walk, its failures and its loops.
#include "measure/walk.h"

#include <gtest/gtest.h>

#include "platform/fake.h"

namespace tally {
namespace {

using Call = FakePlatform::Call;

// A small tree: 6 files of 100 bytes in four directories.
void AddTree(FakePlatform& fake, const std::string& root, char sep) {
  const std::string s(1, sep);
  fake.AddFile(root + s + "a", 100);
  fake.AddFile(root + s + "b", 100);
  fake.AddFile(root + s + "x" + s + "c", 100);
  fake.AddFile(root + s + "x" + s + "y" + s + "d", 100);
  fake.AddFile(root + s + "x" + s + "y" + s + "e", 100);
  fake.AddFile(root + s + "z" + s + ".cache", 100);
}

TUsageRecord Walk(FakePlatform& fake, const std::string& directory) {
  TUsageRecord record;
  WalkDirectory(fake, directory, 512, record);
  EXPECT_EQ(fake.OpenListingCount(), 0) << "every listing is closed";
  return record;
}

TEST(WalkDirectory, CountsEveryFileAtEveryDepthOnce) {
  FakePlatform fake;
  AddTree(fake, "C:\\t", '\\');
  const TUsageRecord record = Walk(fake, "C:\\t\\");
  EXPECT_EQ(record.FileCount, 6);
  EXPECT_EQ(record.TotalBytes, 600);
  EXPECT_EQ(record.UsedBytes, 6 * 512);
  EXPECT_EQ(fake.MostOpenListings(), 3) << "one open listing per level of depth";
  EXPECT_EQ(fake.CallCount(Call::IdentifyListing), 0) << "plain directories need no identity";
}

TEST(WalkDirectory, DirectoryThatCannotBeListedAddsNothing) {
  struct Case {
    const char* what;
    Call call;
    std::string path;
    int nth;
    std::int32_t count;
  };
  const Case cases[] = {
      {"top cannot be listed", Call::OpenListing, "C:\\t\\", 0, 0},
      {"subdirectory cannot be listed", Call::OpenListing, "C:\\t\\x\\", 0, 3},
      {"deepest cannot be listed", Call::OpenListing, "C:\\t\\x\\y\\", 0, 4},
      // Entries 1 and 2 are "." and ".."; a, b, then x follow.
      {"top fails after a and b", Call::NextEntry, "C:\\t\\", 5, 2},
      {"top fails at once", Call::NextEntry, "C:\\t\\", 1, 0},
      {"x fails after c", Call::NextEntry, "C:\\t\\x\\", 4, 4},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    AddTree(fake, "C:\\t", '\\');
    if (c.nth == 0)
      fake.FailCalls(c.call, c.path);
    else
      fake.FailNthCall(c.call, c.nth, c.path);
    const TUsageRecord record = Walk(fake, "C:\\t\\");
    EXPECT_EQ(record.FileCount, c.count) << c.what;
    EXPECT_EQ(record.TotalBytes, 100 * c.count) << c.what;
  }
}

TEST(WalkDirectory, SearchPatternBeyondThePathLimitAddsNothing) {
  FakePlatform fake;
  fake.SetPathLimit(259);
  const std::string deep = "C:\\" + std::string(250, 'd'); // pattern "C:\ddd...\*.*" fits
  fake.AddFile(deep + "\\" + std::string(20, 'f'), 7);     // its own path does not: it counts
  fake.AddFile(deep + "\\sub\\lost", 7);                   // "...\sub\*.*" is too long
  const TUsageRecord record = Walk(fake, deep + "\\");
  EXPECT_EQ(record.FileCount, 1);
  EXPECT_EQ(record.TotalBytes, 7);
}

TEST(WalkDirectory, LinkBackToAnAncestorIsNotWalkedAgain) {
  for (const auto style : {FakePlatform::Style::Windows, FakePlatform::Style::Posix}) {
    FakePlatform fake(style);
    const bool windows = style == FakePlatform::Style::Windows;
    const std::string root = windows ? "C:\\t" : "/t";
    const char sep = windows ? '\\' : '/';
    AddTree(fake, root, sep);
    const std::string s(1, sep);
    fake.AddDirectoryLink(root + s + "x" + s + "y" + s + "up", root);   // loop to the top
    fake.AddDirectoryLink(root + s + "x" + s + "self", root + s + "x"); // loop to itself
    fake.AddDirectoryLink(root + s + "zlink", root + s + "z");          // no loop: counted again
    const TUsageRecord record = Walk(fake, root + s);
    EXPECT_EQ(record.FileCount, 7) << (windows ? "windows" : "posix");
    EXPECT_EQ(record.TotalBytes, 700);
  }
}

TEST(WalkDirectory, PlainDirectoryReachedAgainThroughALinkAboveTheTopIsNotWalkedAgain) {
  // The walk starts at x; x\y\up leads to t, above it, whose plain child x
  // is the top itself. Windows flags only the link, yet x must not be
  // walked a second time there.
  for (const auto style : {FakePlatform::Style::Windows, FakePlatform::Style::Posix}) {
    FakePlatform fake(style);
    const bool windows = style == FakePlatform::Style::Windows;
    const std::string root = windows ? "C:\\t" : "/t";
    const std::string s = windows ? "\\" : "/";
    AddTree(fake, root, s[0]);
    fake.AddDirectoryLink(root + s + "x" + s + "y" + s + "up", root);
    const TUsageRecord record = Walk(fake, root + s + "x" + s);
    // c, d, e below x, then a, b and z's .cache through the link: each once.
    EXPECT_EQ(record.FileCount, 6) << (windows ? "windows" : "posix");
    EXPECT_EQ(record.TotalBytes, 600);
  }
}

TEST(WalkDirectory, UnknownIdentityWalksOnUntilThePathLimit) {
  FakePlatform fake;
  fake.SetPathLimit(259);
  fake.AddFile("C:\\t\\f", 1);
  fake.AddDirectoryLink("C:\\t\\again", "C:\\t");
  fake.FailCalls(Call::IdentifyListing);
  const TUsageRecord record = Walk(fake, "C:\\t\\");
  // Each pass adds "again\" (6 bytes) until "C:\t\again\...\*.*" passes 259.
  EXPECT_EQ(record.FileCount, 1 + (259 - 8) / 6);
}

TEST(WalkDirectory, DirectoryNamedBeyondTheCodePageIsEnteredByItsShortName) {
  // Listed names as a Western code page shows them: the directories named
  // in Japanese and Chinese both come out as "???", each reached only by
  // its own short name; "??" has no short name and cannot be entered.
  for (const bool basicKnown : {true, false}) {
    FakePlatform fake;
    fake.SetPathLimit(259); // a loop the check missed would end here, counted many times
    fake.AddFile("C:\\t\\JAPANE~1\\f", 100);
    fake.AddFile("C:\\t\\JAPANE~1\\SUB~1\\g", 200); // nested
    fake.AddDirectoryLink("C:\\t\\JAPANE~1\\SUB~1\\up", "C:\\t\\JAPANE~1");
    fake.AddFile("C:\\t\\CHINES~1\\h", 400);
    fake.AddFile("C:\\t\\caf\xe9\\i", 800); // representable: its own name
    fake.AddFile("C:\\t\\??\\lost", 1600);
    fake.AddFile("C:\\t\\??.txt", 3200); // a file counts from the listing
    fake.SetLongName("C:\\t\\JAPANE~1", "???");
    fake.SetLongName("C:\\t\\JAPANE~1\\SUB~1", "??");
    fake.SetLongName("C:\\t\\CHINES~1", "???");
    if (!basicKnown)
      fake.RejectBasicSearch();
    const TUsageRecord record = Walk(fake, "C:\\t\\");
    const char* what = basicKnown ? "basic level" : "full level";
    EXPECT_EQ(record.FileCount, 5) << what;
    EXPECT_EQ(record.TotalBytes, 100 + 200 + 400 + 800 + 3200) << what;
    EXPECT_EQ(fake.OpenSearchCount(), 0) << what;
  }
}

TEST(WalkDirectory, SystemThatRejectsTheBasicSearchIsListedAtTheFullLevel) {
  FakePlatform fake;
  AddTree(fake, "C:\\t", '\\');
  TUsageRecord record = Walk(fake, "C:\\t\\");
  EXPECT_EQ(record.FileCount, 6);
  EXPECT_EQ(fake.SearchesStarted(SearchLevel::Basic), 4) << "one search per directory";
  EXPECT_EQ(fake.SearchesStarted(SearchLevel::Full), 0) << "no second search without '?'";

  FakePlatform old;
  AddTree(old, "C:\\t", '\\');
  old.RejectBasicSearch();
  record = Walk(old, "C:\\t\\");
  EXPECT_EQ(record.FileCount, 6);
  EXPECT_EQ(record.TotalBytes, 600);
  std::int64_t size = 0;
  EXPECT_TRUE(old.FindPlainFile("C:\\t\\x\\c", &size));
  EXPECT_EQ(size, 100);
  EXPECT_EQ(old.SearchesStarted(SearchLevel::Basic), 1) << "rejected once, then never asked";
  EXPECT_EQ(old.SearchesStarted(SearchLevel::Full), 5);
}

} // namespace
} // namespace tally
