// stepped_explorer_test.cpp: the small walks of the explorer of schedules
// (explorer_trees.h) on the threads that TALLY_THREADS starts, stepped one
// at a time (stepped_threads.h): every schedule within a few choices of the
// plain one prints the one-thread line, ends within a step bound and leaves
// no listing open, with no walker left waiting for a wake-up that never
// comes.
#include <stdexcept>

#include <gtest/gtest.h>

#include "explorer_trees.h"
#include "measure/walk.h"
#include "schedule_explorer.h"
#include "stepped_threads.h"

namespace tally {
namespace {

// Choice points past which a small walk on stepped threads has livelocked:
// each takes and lets go of the walk's lock and the fake's a few hundred
// times.
constexpr std::size_t kStepBound = 20000;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The walk on stepped threads; a hang or a livelock ends it as the scheduled
// walk's do, for WalkTree to tell.
Walked WalkStepped(const Tree& tree, const Limit& limit, unsigned walkers,
                   const WalkSchedule& schedule) {
  WalkSettings settings;
  settings.MostThreads = walkers;
  settings.EntriesBeforeThreads = 0;
  return WalkTree(tree, limit, settings, [&schedule](const std::function<void()>& walk) {
    SteppedThreads stepped(schedule);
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

TEST(SteppedExplorer, EverySmallWalkOnThreadsUnderAShortageGivesTheOneThreadLine) {
  ExploreEverySmallWalk(ExploredWalk{"stepped", kStepBound, kSanitized, WalkStepped});
}

} // namespace
} // namespace tally
