// stepped_explorer_test.cpp: small walks under a shortage of descriptors on
// the threads that TALLY_THREADS starts, stepped one at a time
// (stepped_threads.h): in every schedule within a few choices of the plain
// one (the explorer's trees, explorer_trees.h), and in random schedules of
// a tree long enough for a shortage to end and another to begin. Each
// prints the one-thread line, ends within a step bound, leaves no listing
// open and leaves no walker waiting for a wake-up that never comes.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "explorer_trees.h"
#include "measure/walk.h"
#include "platform/threads.h"
#include "schedule_explorer.h"
#include "stepped_threads.h"

namespace tally {
namespace {

// Choice points past which a small walk on stepped threads has livelocked:
// each takes and lets go of the walk's lock a few dozen times.
constexpr std::size_t kStepBound = 5000;

// The walk on stepped threads; a hang or a livelock ends it as the scheduled
// walk's do, for WalkTree to tell. With TALLY_STEPPED_EVERY_LOCK set (for
// longer runs), each platform call is a choice point too.
Walked WalkStepped(const Tree& tree, const Limit& limit, unsigned walkers,
                   const WalkSchedule& schedule) {
  WalkSettings settings;
  settings.MostThreads = walkers;
  settings.EntriesBeforeThreads = 0;
  const SteppedThreads::Points points = std::getenv("TALLY_STEPPED_EVERY_LOCK") != nullptr
                                            ? SteppedThreads::Points::EveryLock
                                            : SteppedThreads::Points::WalkLocks;
  return WalkTree(tree, limit, settings, [&schedule, points](const std::function<void()>& walk) {
    SteppedThreads stepped(schedule, points);
    try {
      walk();
    } catch (const SteppedWalkAborted&) {
    }
    switch (stepped.Ended()) {
    case SteppedThreads::End::Ran:
      return;
    case SteppedThreads::End::Hang:
      throw std::logic_error("every walker waits, with none to wake it");
    case SteppedThreads::End::Livelock:
      throw StepBoundPassed{};
    }
  });
}

// A thread that waits with none to wake it, or takes and lets go of a lock
// for ever: the stepped threads end the hang or the livelock (the thread's
// wait or take throws), and tell which it was.
struct Spinner {
  WorkLock Lock;
  bool Waits = false;
  bool Ended = false;
  static void Run(void* spinner) {
    auto& self = *static_cast<Spinner*>(spinner);
    try {
      for (;;) {
        Locked held(self.Lock);
        if (self.Waits)
          self.Lock.Wait();
      }
    } catch (const SteppedWalkAborted&) {
      self.Ended = true;
    }
  }
};

TEST(SteppedThreads, EndAHangAndALivelock) {
  for (const bool waits : {true, false}) {
    std::size_t steps = 0;
    SteppedThreads stepped(
        [&steps](std::size_t) {
          if (++steps > 100)
            throw StepBoundPassed{};
          return std::size_t{0};
        },
        SteppedThreads::Points::WalkLocks);
    Spinner spinner;
    spinner.Waits = waits;
    {
      ThreadGroup threads;
      ASSERT_TRUE(threads.Start(Spinner::Run, &spinner));
      threads.JoinAll();
    }
    EXPECT_TRUE(spinner.Ended);
    EXPECT_EQ(stepped.Ended(), waits ? SteppedThreads::End::Hang : SteppedThreads::End::Livelock);
  }
}

TEST(SteppedExplorer, EverySmallWalkOnThreadsUnderAShortageGivesTheOneThreadLine) {
  ExploreEverySmallWalk(ExploredWalk{"stepped", kStepBound, kSanitized, true, WalkStepped});
}

// 40 directories of 3, each with two files: a walk long enough that a
// shortage begun at a lowered limit ends (the walkers open and close enough
// listings with none waiting) and another begins as the shares grow again.
void AddBushy(FakePlatform& fake) {
  for (int a = 0; a < 40; ++a) {
    const std::string dir = "/t/d" + std::to_string(a);
    for (int b = -1; b < 3; ++b) {
      const std::string below = b < 0 ? dir : dir + "/e" + std::to_string(b);
      fake.AddFile(below + "/f0", a + b + 2);
      fake.AddFile(below + "/f1", 1000);
    }
  }
}

// The lone walker's retry is needed in the second shortage too (the walk
// has moved since its try in the first): found by a few seeds in a hundred
// where it may retry once a walk.
TEST(SteppedExplorer, ShortagesOneAfterTheOtherInRandomSchedules) {
  const Tree bushy{"bushy", AddBushy, false};
  const unsigned seeds = kSanitized ? 20 : 150;
  for (const int from : {5, 10, 20}) {
    for (const Stacks stacks : kStacks) {
      const Limit limit{3, from, stacks};
      const Walked expected = WalkTree(bushy, limit, WalkSettings());
      ASSERT_EQ(expected.End, Outcome::Counted);
      for (unsigned seed = 1; seed <= seeds; ++seed) {
        std::mt19937 order(seed);
        const Walked walked = WalkStepped(
            bushy, limit, 2, [&order](std::size_t choices) { return order() % choices; });
        ASSERT_TRUE(walked.End == Outcome::Counted && SameRecord(walked.Record, expected.Record) &&
                    walked.OpenLeft == 0)
            << "limit 3 from open " << from << ", stacks " << static_cast<int>(stacks) << ", seed "
            << seed << ": " << OutcomeName(walked.End) << ", " << walked.Record.FileCount
            << " files of " << expected.Record.FileCount << ", " << walked.OpenLeft
            << " listings left open";
      }
    }
  }
}

} // namespace
} // namespace tally
