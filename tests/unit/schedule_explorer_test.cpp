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

// Under the sanitizers a walk costs a hundred times what it costs natively,
// most of it mapping memory (each walker started probes for 4 MiB, which
// their allocators map anew: five maps a walk): there the regular tests set
// the limits from the start only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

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
