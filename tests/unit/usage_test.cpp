// usage_test.cpp: rounding to clusters and adding records.
#include "measure/usage.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

TEST(RoundUpToCluster, RoundsByRemainder) {
  struct Case {
    std::int32_t cluster;
    std::int64_t size;
    std::int64_t rounded;
  };
  const Case cases[] = {
      {512, 0, 0},
      {65536, 0, 0},
      {512, 1, 512},
      {65536, 1, 65536},
      {512, 512, 512},
      {512, 4096, 4096},
      {65536, 65536, 65536},
      {65536, 4294967296LL, 4294967296LL},
      {512, 513, 1024},
      {4096, 4097, 8192},
      {512, 511, 512},
      {65536, 65535, 65536},
      {4096, 4294967297LL, 4294971392LL},
      {1536, 1000, 1536}, // not a power of two
      {1536, 2000, 3072},
      {1, 12345, 12345},
      {0x7FFFFFFF, 1, 0x7FFFFFFF},
      {0x40000000, 0x40000001, 0x80000000LL}, // the greatest power of two
      {4096, -1, 4096},                       // a size no file has, rounded as by remainder
      {4096, -4097, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RoundUpToCluster(c.cluster, c.size), c.rounded) << c.cluster << " " << c.size;
}

TEST(AddUsage, AddsFieldByFieldAndWraps) {
  TUsageRecord totals{10, 4096, 3};
  AddUsage(totals, TUsageRecord{});
  EXPECT_EQ(totals.TotalBytes, 10);
  EXPECT_EQ(totals.UsedBytes, 4096);
  EXPECT_EQ(totals.FileCount, 3);

  const TUsageRecord same = totals;
  AddUsage(totals, same);
  EXPECT_EQ(totals.TotalBytes, 20);
  EXPECT_EQ(totals.UsedBytes, 8192);
  EXPECT_EQ(totals.FileCount, 6);

  TUsageRecord full{0, 0, 0x7FFFFFFF};
  AddUsage(full, TUsageRecord{0, 0, 1});
  EXPECT_EQ(full.FileCount, -0x7FFFFFFF - 1); // the count wraps like a 32-bit machine word
}

} // namespace
} // namespace tally
