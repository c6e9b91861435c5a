// growth_test.cpp: the rule by which an automatic parallel walk grows, on
// samples that stand for the walks it meets.
#include "measure/growth.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

TEST(WalkersWanted, GrowsByHalfOnlyWhileEveryWalkerWaitsWithWorkQueued) {
  struct Case {
    const char* walk;
    std::uint64_t passed, processorTime;
    std::size_t processors;
    bool allBusy, workWaits;
    std::size_t walkers, ceiling;
    std::size_t expected;
  };
  const Case cases[] = {
      // Warm: the walkers keep the processors busy, more would only queue.
      {"warm, every processor busy", 5000, 20000, 4, true, true, 4, 256, 4},
      {"warm, exactly half the processors", 5000, 10000, 4, true, true, 4, 256, 4},
      {"just under half: waiting", 5000, 9999, 4, true, true, 4, 256, 6},
      // Waiting for a cold disk or a share: grows by half, at least by one.
      {"waiting", 5000, 1000, 4, true, true, 8, 256, 12},
      {"waiting, odd count", 5000, 1000, 4, true, true, 5, 256, 7},
      {"waiting, one walker", 5000, 0, 1, true, true, 1, 256, 2},
      {"waiting, near the ceiling", 5000, 1000, 4, true, true, 200, 256, 256},
      {"waiting, at the ceiling", 5000, 1000, 4, true, true, 256, 256, 256},
      // Waiting, but more walkers would have nothing to do.
      {"a walker idle", 5000, 1000, 4, false, true, 8, 256, 8},
      {"no work waits", 5000, 1000, 4, true, false, 8, 256, 8},
      {"no time passed", 0, 0, 4, true, true, 8, 256, 8},
  };
  for (const Case& c : cases) {
    GrowthSample sample;
    sample.Passed = c.passed;
    sample.ProcessorTime = c.processorTime;
    sample.Processors = c.processors;
    sample.AllBusy = c.allBusy;
    sample.WorkWaits = c.workWaits;
    sample.Walkers = c.walkers;
    sample.Ceiling = c.ceiling;
    EXPECT_EQ(WalkersWanted(sample), c.expected) << c.walk;
  }
}

} // namespace
} // namespace tally
