// cluster_test.cpp: the volume query and its fallbacks.
#include "measure/cluster.h"

#include <gtest/gtest.h>

#include "platform/fake/fake.h"

namespace tally {
namespace {

TEST(GetClusterSize, MultipliesTheVolumesFactors) {
  FakePlatform fake;
  fake.SetAllocationUnit("C:", 512, 8);
  EXPECT_EQ(GetClusterSize(fake, "C:"), 4096);
  EXPECT_EQ(fake.VolumeQueries(), std::vector<std::string>{"C:"});
  GetClusterSize(fake, "C:");
  EXPECT_EQ(fake.VolumeQueries().size(), 2u) << "asked anew on every call";
}

TEST(GetClusterSize, AsksTheRootFormWhenTheVolumeDoesNotAnswer) {
  struct Case {
    std::uint32_t bytes, sectors; // answer for the plain form; 0 0: the query fails
    std::int64_t expected;
  };
  const Case cases[] = {
      {0, 0, 65536},         // fails
      {512, 0, 65536},       // zero product
      {65536, 32768, 65536}, // 2^31: too large for the signed width
      {65536, 65536, 65536}, // 2^32 wraps to zero in 32 bits
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    if (c.bytes != 0)
      fake.SetAllocationUnit("\\\\srv\\share", c.bytes, c.sectors);
    fake.SetAllocationUnit("\\\\srv\\share\\", 4096, 16);
    EXPECT_EQ(GetClusterSize(fake, "\\\\srv\\share"), c.expected) << c.bytes << "x" << c.sectors;
    EXPECT_EQ(fake.VolumeQueries(),
              (std::vector<std::string>{"\\\\srv\\share", "\\\\srv\\share\\"}));
  }
}

TEST(GetClusterSize, FallsBackTo4096WhenNoFormAnswers) {
  FakePlatform fake;
  EXPECT_EQ(GetClusterSize(fake, ""), kFallbackClusterSize);
  EXPECT_EQ(fake.VolumeQueries(), (std::vector<std::string>{"", "\\"}))
      << "an empty drive string is passed as it is, never skipped";

  FakePlatform posix(FakePlatform::Style::Posix);
  EXPECT_EQ(GetClusterSize(posix, "/nowhere"), kFallbackClusterSize);
  EXPECT_EQ(posix.VolumeQueries(), std::vector<std::string>{"/nowhere"})
      << "a POSIX path has no root form to try";
}

TEST(GetClusterSize, OddClusterSizesPassUnchanged) {
  FakePlatform fake;
  fake.SetAllocationUnit("D:", 512, 3);
  EXPECT_EQ(GetClusterSize(fake, "D:"), 1536);
  fake.SetAllocationUnit("E:", 1, 0x7FFFFFFF);
  EXPECT_EQ(GetClusterSize(fake, "E:"), 0x7FFFFFFF);
}

} // namespace
} // namespace tally
