// walk_test.cpp: the directory walk, its failures and its loops.
#include "measure/walk.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/fake.h"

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

TEST(WalkDirectory, WindowsDirectoriesAreEnteredByTheirExactNamesAtAnyDepth) {
  // Beside each other, names that the system's normalisation of a plain
  // path would take for one another: each is listed and counted once, with
  // its own files, also where its path runs past MAX_PATH.
  const std::string deep = "C:\\t\\" + std::string(120, 'd') + "\\" + std::string(120, 'e');
  FakePlatform fake;
  std::int64_t size = 1;
  std::int64_t total = 0;
  for (const char* name : {"a.", "a", "b ", "b", "c..", "c."}) {
    for (const std::string& top : {std::string("C:\\t"), deep}) {
      fake.AddFile(top + "\\" + name + "\\f", size);
      fake.AddFile(top + "\\" + name + "\\" + std::string(40, 's') + "\\g", 2 * size);
      total += 3 * size;
      size *= 4;
    }
  }
  const TUsageRecord record = Walk(fake, "C:\\t\\");
  EXPECT_EQ(record.FileCount, 24);
  EXPECT_EQ(record.TotalBytes, total);
  const std::vector<std::string>& listed = fake.SystemListingPaths();
  EXPECT_EQ(listed.front(), "\\\\?\\C:\\t\\");
  const std::string deepest = "\\\\?\\" + deep + "\\c..\\" + std::string(40, 's') + "\\";
  EXPECT_EQ(std::count(listed.begin(), listed.end(), deepest), 1);
}

TEST(WalkDirectory, FolderNamedOutsideTheCodePageCountsWithoutAShortName) {
  // The volume keeps no 8.3 names, and no path the program is given can name
  // these folders; the listings reach them all the same.
  FakePlatform fake;
  fake.AddFile("C:\\t\\日本語\\f", 100);
  fake.AddFile("C:\\t\\日本語\\サブ\\g", 200); // nested
  fake.AddDirectoryLink("C:\\t\\日本語\\サブ\\up", "C:\\t\\日本語");
  fake.AddFile("C:\\t\\中文\\h", 400);
  fake.AddFile("C:\\t\\café\\i", 800); // a name the code page holds
  fake.AddFile("C:\\t\\ファイル.txt", 1600);
  for (const char* path :
       {"C:\\t\\日本語", "C:\\t\\日本語\\サブ", "C:\\t\\中文", "C:\\t\\ファイル.txt"})
    fake.MarkOutsideCodePage(path);
  VolumeId volume;
  ASSERT_FALSE(fake.IsExistingDirectory("C:\\t\\日本語", &volume));
  const TUsageRecord record = Walk(fake, "C:\\t\\");
  EXPECT_EQ(record.FileCount, 5);
  EXPECT_EQ(record.TotalBytes, 100 + 200 + 400 + 800 + 1600);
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
  // Each pass adds "again\" (6 bytes) until "\\?\C:\t\again\...\*" passes 259.
  EXPECT_EQ(record.FileCount, 1 + (259 - std::string("\\\\?\\C:\\t\\*").size()) / 6);
}

} // namespace
} // namespace tally
