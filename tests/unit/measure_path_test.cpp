// measure_path_test.cpp: measuring one path on the fake volume.
#include "measure/measure_path.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/fake/fake.h"

namespace tally {
namespace {

using Call = FakePlatform::Call;

class MeasurePathTest : public ::testing::Test {
protected:
  MeasurePathTest() {
    fake.SetAllocationUnit("C:", 512, 8);   // 4096
    fake.SetAllocationUnit("D:", 512, 128); // 65536
    fake.AddFile("C:\\data\\one.bin", 1);
    fake.AddFile("C:\\data\\empty", 0);
    fake.AddFile("C:\\data\\sub\\deeper\\big.iso", 4294967297LL);
    fake.AddFile("C:\\data\\sub\\.hidden", 4096);
    fake.AddDirectory("C:\\data\\emptydir");
  }

  TUsageRecord Measure(const std::string& path) {
    TUsageRecord record{99, 99, 99}; // cleared by MeasurePath
    MeasurePath(fake, path, record);
    EXPECT_EQ(fake.OpenListingCount(), 0) << "a listing was left open for " << path;
    return record;
  }

  FakePlatform fake;
};

void ExpectRecord(const TUsageRecord& record, std::int32_t count, std::int64_t used,
                  std::int64_t total) {
  EXPECT_EQ(record.FileCount, count);
  EXPECT_EQ(record.UsedBytes, used);
  EXPECT_EQ(record.TotalBytes, total);
}

TEST_F(MeasurePathTest, PlainFileCountsOnceWithItsRoundedSize) {
  ExpectRecord(Measure("C:\\data\\one.bin"), 1, 4096, 1);
  ExpectRecord(Measure("C:\\data\\empty"), 1, 0, 0);
  ExpectRecord(Measure("C:\\data\\sub\\deeper\\big.iso"), 1, 4294971392LL, 4294967297LL);
  EXPECT_EQ(fake.CallCount(Call::FindPlainFile), 3) << "one search per plain file, no second";
}

TEST_F(MeasurePathTest, DirectoryCountsEveryFileOfItsTree) {
  const std::int64_t total = 1 + 0 + 4294967297LL + 4096;
  const std::int64_t used = 4096 + 0 + 4294971392LL + 4096;
  ExpectRecord(Measure("C:\\data"), 4, used, total);
  ExpectRecord(Measure("C:\\data\\"), 4, used, total);
  ExpectRecord(Measure("C:\\"), 4, used, total);
  ExpectRecord(Measure("C:"), 4, used, total); // a bare drive is walked from its root
  ExpectRecord(Measure("C:\\data\\emptydir"), 0, 0, 0);
}

TEST_F(MeasurePathTest, NothingThereLeavesTheZeroRecordButStillAsksTheVolume) {
  for (const std::string path : {"", "C:\\missing", "C:\\data\\one.bin\\", "C:\\data\\*.none"}) {
    const std::size_t queriesBefore = fake.VolumeQueries().size();
    ExpectRecord(Measure(path), 0, 0, 0);
    EXPECT_GT(fake.VolumeQueries().size(), queriesBefore) << path;
  }
  const auto& asked = fake.VolumeQueries();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "C:"), 3);
  ExpectRecord(Measure(std::string("C:\\data\0\\x", 11)), 0, 0, 0);
}

TEST_F(MeasurePathTest, EmptyPathAsksWithAnEmptyDrivePart) {
  Measure("");
  ASSERT_FALSE(fake.VolumeQueries().empty());
  EXPECT_EQ(fake.VolumeQueries().front(), "");
}

TEST_F(MeasurePathTest, ClusterSizeComesFromTheMeasuredPathsVolume) {
  fake.AddFile("D:\\f", 1);
  fake.AddDirectoryLink("D:\\toC", "C:\\data\\sub");
  // Every file is rounded with the cluster size of the volume asked for the
  // path, also those reached on another volume through a link.
  ExpectRecord(Measure("D:\\"), 3, 65536 + 4295032832LL + 65536, 1 + 4294967297LL + 4096);
}

TEST_F(MeasurePathTest, RelativePathsResolveAgainstTheCurrentDirectory) {
  fake.SetCurrentDirectory("D:\\work");
  fake.AddFile("D:\\work\\notes.txt", 70000);
  ExpectRecord(Measure("notes.txt"), 1, 131072, 70000);
  EXPECT_EQ(fake.VolumeQueries().back(), "D:");
}

TEST_F(MeasurePathTest, UncShareIsWalkedAndAskedWithoutTrailingBackslash) {
  fake.AddFile("\\\\srv\\pub\\docs\\a", 10);
  fake.SetAllocationUnit("\\\\srv\\pub", 512, 2);
  ExpectRecord(Measure("\\\\srv\\pub\\docs"), 1, 1024, 10);
  ExpectRecord(Measure("\\\\srv\\pub"), 1, 1024, 10);
  EXPECT_EQ(fake.VolumeQueries().back(), "\\\\srv\\pub");
}

TEST_F(MeasurePathTest, WildcardCountsAtMostItsFirstMatch) {
  ExpectRecord(Measure("C:\\data\\*.bin"), 1, 4096, 1);
  ExpectRecord(Measure("C:\\data\\*"), 1, 4096, 1); // the first match is one.bin
  ExpectRecord(Measure("C:\\data\\s*"), 0, 0, 0);   // the first match is a directory
}

TEST_F(MeasurePathTest, FailedExpansionStillMeasuresThePath) {
  fake.FailCalls(Call::FullPathName);
  fake.SetAllocationUnit("\\", 512, 1);
  ExpectRecord(Measure("C:\\data\\one.bin"), 1, 512, 1);
  EXPECT_EQ(fake.VolumeQueries(), (std::vector<std::string>{"", "\\"}));
}

TEST_F(MeasurePathTest, FailedVolumeQueryRoundsWith4096) {
  fake.FailCalls(Call::QueryAllocationUnit);
  ExpectRecord(Measure("C:\\data\\one.bin"), 1, 4096, 1);
}

TEST_F(MeasurePathTest, FailedAttributeQueryMeansNoDirectory) {
  fake.FailCalls(Call::IsExistingDirectory, "C:\\data");
  ExpectRecord(Measure("C:\\data"), 0, 0, 0);
}

TEST_F(MeasurePathTest, NamedPathsPastMaxPathAreMeasured) {
  // The fake, like Windows, takes plain paths only up to MAX_PATH.
  const std::string deep = "C:\\data\\" + std::string(150, 'l') + "\\" + std::string(150, 'm');
  fake.AddFile(deep + "\\f", 7);
  fake.AddFile(deep + "\\sub\\g", 9);
  ExpectRecord(Measure(deep + "\\f"), 1, 4096, 7);
  ExpectRecord(Measure(deep), 2, 8192, 16);
  fake.SetCurrentDirectory("C:\\data\\" + std::string(150, 'l'));
  ExpectRecord(Measure(std::string(150, 'm')), 2, 8192, 16); // short, but its full form is not
  EXPECT_EQ(fake.VolumeQueries().back(), "C:");
}

// The directory that the top listing of a walk asks the system for, and
// the total that the walk counts, for paths named on a tree whose siblings
// differ only in trailing dots and blanks.
TEST(MeasurePathWindows, TopOfTheWalkIsItsFullFormInExtendedLengthForm) {
  struct Case {
    const char* path;
    const char* currentDirectory;
    const char* listed;
    std::int64_t total;
  };
  const Case cases[] = {
      {"C:\\t\\a", "C:\\", "\\\\?\\C:\\t\\a\\", 2},
      {"C:/t/a", "C:\\", "\\\\?\\C:\\t\\a\\", 2},
      {"a", "C:\\t", "\\\\?\\C:\\t\\a\\", 2},
      {"\\\\srv\\share\\d", "C:\\", "\\\\?\\UNC\\srv\\share\\d\\", 64},
      // A named path is normalised as it always was: "a." names a, and the
      // "c.." of "c..\" names c. (the "c.." directory is reached only in a walk).
      {"C:\\t\\a.", "C:\\", "\\\\?\\C:\\t\\a\\", 2},
      {"C:\\t\\a.\\", "C:\\", "\\\\?\\C:\\t\\a\\", 2},
      {"C:\\t\\c..\\", "C:\\", "\\\\?\\C:\\t\\c.\\", 32},
      // "b " passes the directory test as b, and its listing keeps the blank.
      {"C:\\t\\b ", "C:\\", "\\\\?\\C:\\t\\b \\", 4},
      {"C:\\t", "C:\\", "\\\\?\\C:\\t\\", 1 + 2 + 4 + 8 + 16 + 32},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    fake.SetCurrentDirectory(c.currentDirectory);
    std::int64_t size = 1;
    for (const char* name : {"a.", "a", "b ", "b", "c..", "c."}) {
      fake.AddFile(std::string("C:\\t\\") + name + "\\f", size);
      size *= 2;
    }
    fake.AddFile("\\\\srv\\share\\d\\f", size);
    TUsageRecord record;
    MeasurePath(fake, c.path, record);
    EXPECT_EQ(record.TotalBytes, c.total) << c.path;
    ASSERT_FALSE(fake.SystemListingPaths().empty()) << c.path;
    EXPECT_EQ(fake.SystemListingPaths().front(), c.listed) << c.path;
  }
}

TEST(MeasurePathPosix, FollowsALinkNamedDirectly) {
  FakePlatform fake(FakePlatform::Style::Posix);
  fake.SetAllocationUnit("/home/link", 4096, 1);
  fake.AddFile("/home/real/f", 10);
  fake.AddDirectoryLink("/home/link", "/home/real");
  TUsageRecord record;
  MeasurePath(fake, "/home/link", record);
  EXPECT_EQ(record.FileCount, 1);
  EXPECT_EQ(record.UsedBytes, 4096);
  EXPECT_EQ(fake.VolumeQueries(), std::vector<std::string>{"/home/link"})
      << "the POSIX volume is asked for the path itself";
  EXPECT_EQ(fake.CallCount(Call::FullPathName), 0);
}

} // namespace
} // namespace tally
