// schedule_explorer_test.cpp: small walks under a shortage of descriptors
// in every schedule within a few choices of the plain one (see
// schedule_explorer.h): each prints the one-thread line, ends within a step
// bound and leaves no listing open.
#include "explorer_trees.h"
#include "schedule_explorer.h"

#include <gtest/gtest.h>

#include "measure/walk.h"

namespace tally {
namespace {

// Choice points past which a small walk has livelocked: each walks in a few
// dozen.
constexpr std::size_t kStepBound = 3000;

TEST(ScheduleExplorer, EverySmallWalkUnderAShortageGivesTheOneThreadLine) {
  ExploreEverySmallWalk(ExploredWalk{
      "scheduled", kStepBound, kSanitized, false,
      [](const Tree& tree, const Limit& limit, unsigned walkers, const WalkSchedule& schedule) {
        WalkSettings settings;
        settings.MostThreads = walkers;
        settings.EntriesBeforeThreads = 0;
        settings.Schedule = schedule;
        return WalkTree(tree, limit, settings);
      }});
}

} // namespace
} // namespace tally
