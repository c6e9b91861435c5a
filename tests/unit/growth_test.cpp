// growth_test.cpp: the rule by which an automatic parallel walk grows, on
// samples that stand for the walks it meets.
#include "measure/growth.h"

#include <vector>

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
  // The system gives no figure of waiting for processors here: the
  // processor time decides alone.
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
    sample.Before.Process = 7000000;
    sample.Now.Process = sample.Before.Process + c.processorTime;
    sample.Processors = c.processors;
    sample.AllBusy = c.allBusy;
    sample.WorkWaits = c.workWaits;
    sample.Walkers = c.walkers;
    sample.Ceiling = c.ceiling;
    const Growth growth = WalkersWanted(sample);
    EXPECT_EQ(growth.Walkers, c.expected) << c.walk;
    EXPECT_TRUE(growth.Measured) << c.walk;
  }
}

// One look, 5 ms on 4 processors with 8 walkers that all have work waiting,
// told apart by how the walker that looks fared since its last look (Linux)
// or how idle the machine stood (Windows).
struct Look {
  std::uint64_t processorTime;
  std::uint64_t ran, waited;              // Linux
  std::uint64_t machineIdle, machineTime; // Windows
  bool windows = false;
};

GrowthSample SampleOf(const Look& look, const ProcessorsLately& lately) {
  GrowthSample sample;
  sample.Passed = 5000;
  sample.Before = {3000000, 0, 0, !look.windows, 0, 0, 0};
  if (look.windows)
    sample.Before = {3000000, 0, 0, false, 0, 90000000, 120000000};
  sample.Now = sample.Before;
  sample.Now.Process += look.processorTime;
  sample.Now.ThreadRan = look.ran;
  sample.Now.ThreadWaited = look.waited;
  sample.Now.MachineIdle += look.machineIdle;
  sample.Now.MachineTime += look.machineTime;
  sample.Lately = lately;
  sample.Processors = 4;
  sample.AllBusy = true;
  sample.WorkWaits = true;
  sample.Walkers = 8;
  sample.Ceiling = 256;
  return sample;
}

TEST(WalkersWanted, GrowsForAWaitingDeviceNotForABusyMachine) {
  struct Case {
    const char* walk;
    Look look;
    ProcessorsLately lately;
    std::size_t walkers;
    bool measured;
  };
  const Case cases[] = {
      // Linux: the looking walkers' time on a processor and waiting for
      // one, over the last looks.
      {"warm and idle: the walk keeps the processors busy",
       {20000, 4900, 60, 0, 0},
       {4000, 100},
       8,
       true},
      {"warm on a busy machine: walkers wait for processors",
       {6000, 1200, 3500, 0, 0},
       {3000, 4000},
       8,
       true},
      {"busy machine, the walker lucky at this look", {6000, 3600, 0, 0, 0}, {2000, 6000}, 8, true},
      {"cold disk", {3000, 600, 40, 0, 0}, {2000, 100}, 12, true},
      {"waiting share", {500, 100, 0, 0, 0}, {400, 0}, 12, true},
      {"cold disk on a busy machine", {3000, 600, 900, 0, 0}, {2000, 1500}, 8, true},
      {"waited half as long as it ran", {3000, 600, 300, 0, 0}, {}, 8, true},
      {"waited a little less than that", {3000, 600, 299, 0, 0}, {}, 12, true},
      {"the walker asleep since its last look: nothing told yet",
       {800, 0, 0, 0, 0},
       {2000, 100},
       8,
       false},
      // Windows: the machine's idle and all processor time, 8 processors.
      {"idle machine, waiting", {1000, 0, 0, 30000, 40000, true}, {}, 12, true},
      {"busy machine, waiting", {1000, 0, 0, 2000, 40000, true}, {}, 8, true},
      {"one processor's worth idle", {1000, 0, 0, 5000, 40000, true}, {}, 12, true},
      {"less than that", {1000, 0, 0, 4999, 40000, true}, {}, 8, true},
      {"idle at this look after a busy spell",
       {1000, 0, 0, 8000, 40000, true},
       {0, 0, 1000, 40000},
       8,
       true},
      {"no clock tick since the last look", {0, 0, 0, 0, 0, true}, {}, 8, false},
  };
  for (const Case& c : cases) {
    const Growth growth = WalkersWanted(SampleOf(c.look, c.lately));
    EXPECT_EQ(growth.Walkers, c.walkers) << c.walk;
    EXPECT_EQ(growth.Measured, c.measured) << c.walk;
  }
  // Each look weighs a quarter less at the next; one that tells nothing
  // leaves them as they were.
  const Growth cold = WalkersWanted(SampleOf({3000, 600, 40, 0, 0}, {8000, 400, 0, 0}));
  EXPECT_EQ(cold.Lately.Ran, 6600u);
  EXPECT_EQ(cold.Lately.Waited, 340u);
  const Growth asleep = WalkersWanted(SampleOf({800, 0, 0, 0, 0}, {8000, 400, 0, 0}));
  EXPECT_EQ(asleep.Lately.Ran, 8000u);
  EXPECT_EQ(asleep.Lately.Waited, 400u);
}

// Where the walkers keep the processors busy, the walk grows while it
// reads from a device and its walkers sleep a third as long as they run or
// longer, until they wait for processors 4 times as long as they run: 5 ms
// on 2 processors, the walker that looks since its own last look, the
// recent looks weighing nothing.
TEST(WalkersWanted, GrowsOnBusyProcessorsWhileWalkersSleepForADevice) {
  struct Case {
    const char* walk;
    std::size_t walkers;
    std::uint64_t processorTime;
    std::uint64_t ran, waited, passed; // of the looking walker
    std::uint64_t blocks;              // read since the last look
    std::size_t expected;
  };
  const Case cases[] = {
      {"cold, 2 walkers", 2, 8000, 3000, 100, 4500, 600, 3},
      {"cold, walkers outnumber the processors", 6, 9500, 1500, 2500, 5000, 600, 9},
      {"cold, slept a third as long as ran", 6, 9500, 1500, 2500, 4500, 600, 9},
      {"cold, slept a little less", 6, 9500, 1500, 2500, 4499, 600, 6},
      {"cold, waited a little less than 4 times as long as ran", 19, 9800, 1000, 3999, 6000, 600,
       28},
      {"cold, waited 4 times as long: the processors are full", 28, 9800, 1000, 4000, 6000, 600,
       28},
      {"cold, up to as many walkers as a disk serves at once", 49, 9800, 1000, 3000, 6000, 600, 64},
      {"cold, and no more", 64, 9800, 1000, 3000, 6000, 600, 64},
      {"read a block a millisecond", 6, 9500, 1500, 2500, 5000, 5, 9},
      {"read a little less: a warm walk's stray read", 6, 9500, 1500, 2500, 5000, 4, 6},
      {"warm, every processor used", 2, 9900, 4900, 50, 5000, 0, 2},
      {"warm, walkers outnumber the processors and sleep for one another", 6, 9500, 1500, 2500,
       5000, 0, 6},
      {"cold on a busy machine: walkers wait for processors that others hold", 2, 6000, 1000, 1500,
       5000, 600, 2},
      {"cold on a busy machine, more walkers than processors", 4, 4000, 800, 2000, 5000, 600, 4},
      {"the span untold: how long the walker slept is not known", 6, 9500, 1500, 2500, 0, 600, 6},
  };
  for (const Case& c : cases) {
    GrowthSample sample;
    sample.Passed = 5000;
    sample.Before.Process = 7000000;
    sample.Before.BlocksRead = 123456;
    sample.Before.ThreadTold = true;
    sample.Now = sample.Before;
    sample.Now.Process += c.processorTime;
    sample.Now.BlocksRead += c.blocks;
    sample.Now.ThreadRan = c.ran;
    sample.Now.ThreadWaited = c.waited;
    sample.Now.ThreadPassed = c.passed;
    sample.Processors = 2;
    sample.AllBusy = true;
    sample.WorkWaits = true;
    sample.Walkers = c.walkers;
    sample.Ceiling = 256;
    const Growth growth = WalkersWanted(sample);
    EXPECT_EQ(growth.Walkers, c.expected) << c.walk;
    EXPECT_EQ(growth.Lately.Slept, c.passed > c.ran + c.waited ? c.passed - c.ran - c.waited : 0)
        << c.walk;
  }
}

TEST(WalkersWanted, FirstLookWeighsTheFirstWalkersLifeUpTo20Ms) {
  struct Case {
    std::uint64_t ran, waited, passed;
    std::uint64_t expectedRan, expectedWaited, expectedSlept;
  };
  const Case cases[] = {
      {8000, 300, 0, 8000, 300, 0},                      // a walk that began its run
      {8000, 300, 12000, 8000, 300, 3700},               // and slept meanwhile
      {12000, 8000, 0, 12000, 8000, 0},                  // 20 ms: all of it
      {8000, 2000, 20000, 8000, 2000, 10000},            // 20 ms with its sleep
      {60000000, 30000000, 0, 13330, 6665, 0},           // a run long under way
      {60000000, 30000000, 120000000, 9998, 4999, 4999}, // that slept a quarter of it
      {0, 0, 0, 0, 0, 0},                                // a system that does not tell
  };
  for (const Case& c : cases) {
    ProcessorTimes atStart;
    atStart.ThreadRan = c.ran;
    atStart.ThreadWaited = c.waited;
    atStart.ThreadPassed = c.passed;
    atStart.ThreadTold = true;
    const ProcessorsLately lately = FirstLately(atStart);
    EXPECT_EQ(lately.Ran, c.expectedRan) << c.ran << " " << c.passed;
    EXPECT_EQ(lately.Waited, c.expectedWaited) << c.ran << " " << c.passed;
    EXPECT_EQ(lately.Slept, c.expectedSlept) << c.ran << " " << c.passed;
  }
}

// Looks one after the other, each taken as the walk takes them: the last
// measured look's times are the next one's `Before`, the walkers and the
// recent looks' weight are those the last answer gave.
std::vector<std::size_t> WalkersAfterEachLook(const std::vector<Look>& looks) {
  std::vector<std::size_t> walkers;
  GrowthSample sample = SampleOf(Look{}, ProcessorsLately{});
  sample.Walkers = 4;
  ProcessorTimes before = sample.Before;
  std::uint64_t passed = 0;
  for (const Look& look : looks) {
    passed += 5000;
    sample.Passed = passed;
    sample.Before = before;
    sample.Now.Process += look.processorTime;
    sample.Now.ThreadRan = look.ran;
    sample.Now.ThreadWaited = look.waited;
    const Growth growth = WalkersWanted(sample);
    sample.Lately = growth.Lately;
    sample.Walkers = growth.Walkers;
    if (growth.Measured) {
      before = sample.Now;
      passed = 0;
    }
    walkers.push_back(growth.Walkers);
  }
  return walkers;
}

TEST(WalkersWanted, FollowsTheMachineAsItTurnsBusyOrIdle) {
  const Look cold{3000, 600, 30, 0, 0};
  const Look busy{5000, 800, 3000, 0, 0};
  const Look asleep{400, 0, 0, 0, 0};
  // Grows at every look, and stops at the first once other programs take
  // the processors.
  EXPECT_EQ(WalkersAfterEachLook({cold, cold, cold, cold, busy, busy, busy, busy}),
            (std::vector<std::size_t>{6, 9, 13, 19, 19, 19, 19, 19}));
  // Grows again once the busy spell has weighed off: 40 ms later.
  std::vector<Look> idleAgain(4, busy);
  idleAgain.insert(idleAgain.end(), 10, cold);
  std::vector<std::size_t> expected(11, 4);
  expected.insert(expected.end(), {6, 9, 13});
  EXPECT_EQ(WalkersAfterEachLook(idleAgain), expected);
  // A look at which the walker slept since its last counts for nothing:
  // the next look measures from the last one that told.
  EXPECT_EQ(WalkersAfterEachLook({cold, asleep, asleep, cold, busy, asleep, cold}),
            (std::vector<std::size_t>{6, 6, 6, 9, 9, 9, 9}));
}

} // namespace
} // namespace tally
