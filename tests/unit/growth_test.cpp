// growth_test.cpp: the rule by which an automatic parallel walk grows, on
// looks that stand for the walks it meets: how fast the walk goes with so
// many walkers, and how the processors fare.
#include "measure/growth.h"
#include "measure/growth_guards.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace tally {
namespace {

// How the processors fare at one look: each walker at work is on a
// processor for the share `perWalker` of its time (the process uses at most
// all of them), and, on a busy machine, waits twice as long for one as it
// runs. Linux tells the looking walker's times; Windows the machine's idle
// time (none idle when busy, half of it otherwise).
struct Machine {
  std::size_t processors = 15;
  double perWalker = 0.05;
  bool busy = false;
  bool windows = false;
  // Walkers past the count that still walk: parked ones are out of work.
  std::size_t unparked = 0;
};

// Entries a second at `look` (from 0) with `walkers` at work.
using Rate = std::function<double(std::size_t walkers, int look)>;
using MachineAt = std::function<Machine(int look)>;

constexpr std::uint64_t kLook = 5000; // microseconds between looks, as the walk looks

// Looks one after the other, each taken as the walk takes them: the last
// measured look's times are the next one's `Before`, the walkers and the
// state those the last answer gave. The walkers at work after each look.
// `batch` (0: none): the walk is one long listing whose stats are shared
// that many at a time; after each batch its owner reads the next alone,
// two looks' time without entries, and the look after sees the new offer.
std::vector<std::size_t> WalkersAfterEachLook(const Rate& rate, const MachineAt& machineAt,
                                              int looks, std::size_t start,
                                              std::uint64_t batch = 0) {
  std::vector<std::size_t> walkers;
  ProcessorTimes before;
  before.Process = 3000000;
  before.MachineIdle = 90000000;
  before.MachineTime = 120000000;
  GrowthState state = FirstGrowthState(ProcessorTimes{}, start);
  std::size_t atWork = start;
  std::uint64_t batchLeft = batch;
  for (int look = 0; look < looks; ++look) {
    const Machine machine = machineAt(look);
    GrowthSample sample;
    sample.Passed = kLook;
    sample.Delivered = static_cast<std::uint64_t>(rate(atWork, look) * kLook / 1e6);
    sample.Before = before;
    if (!machine.windows)
      sample.Before.MachineIdle = sample.Before.MachineTime = 0;
    sample.Now = sample.Before;
    const double onProcessors =
        std::min(static_cast<double>(atWork) * machine.perWalker,
                 static_cast<double>(machine.processors) / (machine.busy ? 3 : 1));
    sample.Now.Process += static_cast<std::uint64_t>(onProcessors * kLook);
    const std::uint64_t ran = static_cast<std::uint64_t>(machine.perWalker * kLook);
    if (machine.windows) {
      const std::uint64_t all = kLook * machine.processors;
      sample.Now.MachineIdle += machine.busy ? 0 : all / 2;
      sample.Now.MachineTime += all;
    } else {
      sample.Now.ThreadTold = true;
      sample.Now.ThreadRan = ran;
      sample.Now.ThreadWaited = machine.busy ? 2 * ran : ran / 20;
      sample.Now.ThreadPassed = kLook;
    }
    if (batch != 0 && sample.Delivered >= batchLeft) {
      sample.Passed += 2 * kLook;
      sample.NewOffer = true;
      batchLeft += batch;
    }
    if (batch != 0)
      batchLeft -= sample.Delivered;
    sample.State = state;
    sample.Processors = machine.processors;
    sample.AllBusy = true;
    sample.WorkWaits = true;
    sample.Walkers = atWork;
    sample.Unparked = machine.unparked;
    sample.Ceiling = 256;
    const Growth growth = WalkersWanted(sample);
    EXPECT_TRUE(growth.Measured);
    EXPECT_LE(growth.Walkers, 256u);
    before = sample.Now;
    state = growth.State;
    atWork = growth.Walkers;
    walkers.push_back(atWork);
  }
  return walkers;
}

MachineAt Always(const Machine& machine) {
  return [machine](int) { return machine; };
}

std::size_t MostOf(const std::vector<std::size_t>& walkers) {
  return *std::max_element(walkers.begin(), walkers.end());
}

// A rate that the walk's noise moves by up to `noise` (a fraction) either
// way, the same at every run.
double Noisy(double rate, int look, double noise) {
  const unsigned mixed = static_cast<unsigned>(look) * 2654435761u;
  return rate * (1 + noise * (static_cast<double>(mixed % 2001) / 1000 - 1));
}

// Two seconds of looks: a walk whose rate rises with its walkers grows; one
// whose rate stays flat keeps the walkers it started with, or fewer, and
// one whose rate falls ends with the walkers that deliver the most; the
// walkers a try adds are parked again.
TEST(WalkersWanted, KeepsWalkersOnlyWhileTheRateRises) {
  struct Case {
    const char* walk;
    Rate rate;
    Machine machine;
    std::size_t start;
    std::size_t leastAtEnd, mostAtEnd, mostEver;
  };
  const Machine idle;
  Machine onOne;
  onOne.processors = 1;
  onOne.perWalker = 0.2;
  Machine oneKeptBusy = onOne;
  oneKeptBusy.perWalker = 1;
  Machine warm;
  warm.perWalker = 1;
  Machine windows;
  windows.windows = true;
  // Wine: each walker uses a fifth of a processor, the rest it waits for
  // the one server.
  Machine wine;
  wine.perWalker = 0.2;
  Machine wineWindows = wine;
  wineWindows.windows = true;
  const auto share = [](std::size_t walkers, int) { return 1000.0 * static_cast<double>(walkers); };
  const auto flat = [](std::size_t, int) { return 50000.0; };
  Machine busy;
  busy.perWalker = 0.5;
  busy.busy = true;
  const Case cases[] = {
      {"a share: every walker more pays", share, idle, 4, 256, 256, 256},
      {"a share, on Windows' figures", share, windows, 4, 256, 256, 256},
      {"flat: one server for all (Wine)", flat, wine, 4, 4, 4, 8},
      {"flat, on Windows' figures", flat, wineWindows, 4, 4, 4, 8},
      {"flat, walkers that sleep nearly all the time: 16 times as many at once", flat, idle, 4, 64,
       64, 128},
      {"falling: more walkers queue for one another",
       [](std::size_t walkers, int) { return 9e5 / static_cast<double>(walkers); }, wine, 4, 1, 1,
       8},
      {"Wine's response file: two walkers the fastest, one much slower",
       [](std::size_t walkers, int) {
         return walkers == 1 ? 30000.0 : walkers == 2 ? 55000.0 : 50000.0;
       },
       wine, 4, 2, 2, 8},
      {"rising up to 40 walkers, flat past them",
       [](std::size_t walkers, int) {
         return 1000.0 * static_cast<double>(std::min<std::size_t>(walkers, 40));
       },
       idle, 4, 32, 66, 128},
      {"noisy and flat: 10% either way at each look",
       [](std::size_t, int look) { return Noisy(50000, look, 0.1); }, wine, 4, 1, 4, 8},
      {"noisy and rising",
       [](std::size_t walkers, int look) {
         return Noisy(1000.0 * static_cast<double>(walkers), look, 0.1);
       },
       idle, 4, 128, 256, 256},
      {"flat, rising by itself over its first 60 ms (walkers finding work)",
       [](std::size_t, int look) { return 50000.0 * std::min(1.0, 0.5 + look / 24.0); }, wine, 4, 4,
       4, 8},
      {"warm: the processors all the walk's, one walker each at once, a try "
       "parked",
       flat, warm, 4, 15, 15, 20},
      {"a busy machine, walkers that want processors: as many as there are", share, busy, 4, 15, 15,
       15},
      {"one processor, waiting for a disk", share, onOne, 1, 8, 256, 256},
      {"one processor, kept busy: no try", flat, oneKeptBusy, 1, 1, 1, 1},
      {"one processor, flat", flat, onOne, 1, 1, 1, 2},
  };
  for (const Case& c : cases) {
    const std::vector<std::size_t> walkers =
        WalkersAfterEachLook(c.rate, Always(c.machine), 400, c.start);
    EXPECT_GE(walkers.back(), c.leastAtEnd) << c.walk;
    EXPECT_LE(walkers.back(), c.mostAtEnd) << c.walk;
    EXPECT_LE(MostOf(walkers), c.mostEver) << c.walk;
  }
}

// One long listing on a share, whose stats the walkers share in batches
// of 2,048: at every batch its owner reads the next alone, and the look
// after sees its offer. Those spans are left out: a dip of a third of a
// window at every batch would count as noise that no try of a third more
// walkers beats (a walk on a waiting file system stayed at 15 walkers for
// 1.6 s so). A walk whose rate does not rise stays where it began.
TEST(WalkersWanted, LeavesOutTheSpansWhereAListingWasRead) {
  const auto share = [](std::size_t walkers, int look) {
    return Noisy(1000.0 * static_cast<double>(walkers), look, 0.05);
  };
  const auto flat = [](std::size_t, int look) { return Noisy(15000, look, 0.05); };
  // Walkers that use a fifth of a processor each: not so few that the walk
  // begins at 16 times its first walkers, so that it has to try its way up.
  Machine working;
  working.perWalker = 0.2;
  const std::vector<std::size_t> rising =
      WalkersAfterEachLook(share, Always(working), 200, 4, 2048);
  // The last tries, near the ceiling, add a few percent each: within the
  // noise.
  EXPECT_GE(rising.back(), 192u);
  Machine wine;
  wine.perWalker = 0.2;
  const std::vector<std::size_t> notRising = WalkersAfterEachLook(flat, Always(wine), 400, 4, 2048);
  EXPECT_LE(notRising.back(), 4u);
  EXPECT_LE(MostOf(notRising), 8u);
}

// Under Wine a window at more walkers can be a quarter faster and the next
// not: a try kept by such luck is undone once the walkers it kept, settled,
// deliver no more than those before it. Here more walkers pay over the
// first 60 ms only: the walk ends where it started (or below: fewer do as
// well), having started few.
TEST(WalkersWanted, UndoesATryKeptByLuck) {
  Machine wine;
  wine.perWalker = 0.2;
  const auto lucky = [](std::size_t walkers, int look) {
    return walkers > 4 && look < 12 ? 80000.0 : 50000.0;
  };
  const std::vector<std::size_t> walkers = WalkersAfterEachLook(lucky, Always(wine), 400, 4);
  EXPECT_GT(MostOf(walkers), 4u) << "the lucky try kept";
  EXPECT_LE(MostOf(walkers), 12u);
  EXPECT_LE(walkers.back(), 4u);
}

// A try of fewer walkers is measured once those past them have parked;
// walkers that each walk a subtree of their own and do not run out of work
// are never taken for fewer that do as well.
TEST(WalkersWanted, TriesFewerOnlyOnceThosePastThemParked) {
  Machine wine;
  wine.perWalker = 0.2;
  const auto twoFastest = [](std::size_t walkers, int) { return walkers <= 2 ? 55000.0 : 50000.0; };
  EXPECT_EQ(WalkersAfterEachLook(twoFastest, Always(wine), 400, 4).back(), 2u);
  Machine walkingOn = wine;
  walkingOn.unparked = 2;
  const std::vector<std::size_t> walkers =
      WalkersAfterEachLook(twoFastest, Always(walkingOn), 400, 4);
  EXPECT_EQ(walkers.back(), 4u);
  EXPECT_LE(std::count(walkers.begin(), walkers.end(), 2u), 40) << "tries of 40 ms, a few";
}

// A share reaches 256 walkers within a few tenths of a second: each try is
// a window to settle and one to measure, and a try that paid doubles.
TEST(WalkersWanted, GrowsFastWhileEveryTryPays) {
  const std::vector<std::size_t> walkers =
      WalkersAfterEachLook([](std::size_t w, int) { return 1000.0 * static_cast<double>(w); },
                           Always(Machine{}), 40, 15);
  EXPECT_EQ(walkers.back(), 256u);
  const auto reached = std::find(walkers.begin(), walkers.end(), 256u);
  EXPECT_LE(static_cast<std::uint64_t>(reached - walkers.begin()) * kLook, 150000u)
      << "within 150 ms";
}

// Tries that fail wait longer and longer, so a flat walk spends few looks
// with the walkers it does not keep; a tree that turns cold halfway (its
// rate rising with the walkers from then on) is followed within the longest
// wait.
TEST(WalkersWanted, TriesAgainLaterAfterTriesThatFailed) {
  Machine wine;
  wine.perWalker = 0.2;
  const std::vector<std::size_t> flat =
      WalkersAfterEachLook([](std::size_t, int) { return 50000.0; }, Always(wine), 600, 4);
  const auto tried = static_cast<std::size_t>(std::count(flat.begin(), flat.end(), 6u));
  EXPECT_GT(tried, 0u) << "after the first try, of 8, two more";
  EXPECT_LE(tried, 80u) << "of 600 looks";
  const std::vector<std::size_t> coldHalfway = WalkersAfterEachLook(
      [](std::size_t walkers, int look) {
        return look < 300 ? 50000.0 : 1000.0 * static_cast<double>(walkers);
      },
      Always(wine), 700, 4);
  EXPECT_EQ(coldHalfway[299], 4u);
  EXPECT_EQ(coldHalfway.back(), 256u);
}

// Walkers that run more than they wait, on a machine whose processors other
// programs keep: growing would take processors from them, so the walk
// grows no more once the machine turns busy, though the rate would rise
// (each walker more gets its share); walkers that mostly sleep on a share
// take little, and the rate decides for them there too.
TEST(WalkersWanted, GrowsNoMoreOnceOtherProgramsHoldTheProcessors) {
  const auto share = [](std::size_t walkers, int) { return 1000.0 * static_cast<double>(walkers); };
  for (const bool windows : {false, true}) {
    Machine working;
    working.perWalker = 0.5;
    working.windows = windows;
    Machine busy = working;
    busy.busy = true;
    const std::vector<std::size_t> turnsBusy = WalkersAfterEachLook(
        share, [&](int look) { return look < 6 ? working : busy; }, 200, 15);
    // Windows' idle time weighs off over a few looks, within a try.
    EXPECT_EQ(turnsBusy.back(), turnsBusy[20]) << windows;
    EXPECT_LE(turnsBusy.back(), 2 * turnsBusy[6]) << windows << ": a try at most";
    const std::vector<std::size_t> busyAlways = WalkersAfterEachLook(share, Always(busy), 200, 15);
    EXPECT_EQ(MostOf(busyAlways), 15u) << windows;
  }
  Machine sleepy;
  sleepy.perWalker = 0.02;
  sleepy.busy = true;
  EXPECT_EQ(WalkersAfterEachLook(share, Always(sleepy), 200, 15).back(), 256u);
}

// A window ends after 10 ms and once every walker at work finished 8
// entries on average: a look before that decides nothing, and neither does
// one that the looking walker slept through. A try follows a window whose
// rate the one before it agreed with.
TEST(WalkersWanted, DecidesOnlyOnWholeWindows) {
  GrowthSample sample;
  sample.Passed = 20000;
  sample.Delivered = 100; // of 15 walkers: fewer than 8 each
  sample.State = FirstGrowthState(ProcessorTimes{}, 15);
  sample.State.Phase = GrowthPhase::Steady;
  sample.State.SteadyRate = 3000; // the window before, at the rate of this one
  sample.Processors = 15;
  sample.AllBusy = sample.WorkWaits = true;
  sample.Walkers = 15;
  sample.Ceiling = 256;
  Growth growth = WalkersWanted(sample);
  EXPECT_EQ(growth.Walkers, 15u);
  EXPECT_EQ(growth.State.WindowDelivered, 100u);
  sample.State = growth.State;
  sample.Delivered = 20;
  growth = WalkersWanted(sample);
  EXPECT_EQ(growth.Walkers, 30u) << "a whole window: the first try doubles the walkers";
  EXPECT_EQ(growth.State.WindowDelivered, 0u);
  sample.Now.ThreadTold = true; // the looking walker neither ran nor waited
  const Growth asleep = WalkersWanted(sample);
  EXPECT_FALSE(asleep.Measured);
  EXPECT_EQ(asleep.Walkers, 15u);
}

// Windows counts processor time in ticks of 10 to 16 ms: one tick in the
// first 2.5 ms of 4 walkers that use a fifth of a processor each (Wine's)
// is no sign that they keep 4 busy. The first look waits until 32 ms have
// passed, and then sees what they used: one tick is more than sleepers
// use, and none tells nothing. Where the system tells thread times its
// process time is exact, and the look comes at 2 ms.
TEST(WalkersWanted, FirstLookSpansTwoTicksWhereProcessorTimeComesInTicks) {
  const auto firstLook = [](std::uint64_t passed, std::uint64_t used) {
    GrowthSample first;
    first.State = FirstGrowthState(ProcessorTimes{}, 4);
    first.Processors = 15;
    first.AllBusy = first.WorkWaits = true;
    first.Walkers = 4;
    first.Ceiling = 256;
    first.Passed = passed;
    first.Delivered = 200;
    first.Now.MachineTime = 15 * passed;
    first.Now.MachineIdle = 14 * passed;
    first.Now.Process = used;
    return first;
  };
  struct Case {
    std::uint64_t passed, used;
    std::size_t walkers;
    const char* what;
  };
  const Case cases[] = {
      {2500, 10000, 4, "one tick in 2.5 ms: nothing told yet"},
      {32500, 0, 4, "no tick in 32 ms: nothing told"},
      {32500, 10000, 4, "one tick: more than sleepers use"},
      {32500, 20000, 4, "two: neither busy nor asleep (Wine's)"},
      {32500, 110000, 15, "eleven: 4 walkers that keep their processors busy"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WalkersWanted(firstLook(c.passed, c.used)).Walkers, c.walkers) << c.what;
  GrowthSample told = firstLook(2500, 10000); // 4 walkers on their processors all along
  told.Now.MachineTime = told.Now.MachineIdle = 0;
  told.Now.ThreadTold = true;
  told.Now.ThreadRan = told.Now.ThreadPassed = 2500;
  EXPECT_EQ(WalkersWanted(told).Walkers, 15u);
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

} // namespace
} // namespace tally
