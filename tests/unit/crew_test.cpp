// crew_test.cpp: an automatic walk's walkers on the fake, whose clock runs
// as fast as the test says the walk goes with so many walkers: the walk
// grows while more walkers pay, parks those that do not, and prints the
// one-thread line all along, in schedules and on threads.
#include "measure/crew.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "measure/walk.h"
#include "platform/fake/fake.h"
#include "platform/threads.h"

namespace tally {
namespace {

// Three levels of 8 directories, 32 files in each of the deepest, sized by
// the seed: directories enough to hand over to every walker.
void AddTree(FakePlatform& fake, int seed) {
  std::mt19937 random(static_cast<unsigned>(seed));
  for (int d = 0; d < 8 * 8 * 8; ++d) {
    const std::string dir = "/t/a" + std::to_string(d / 64) + "/b" + std::to_string(d / 8 % 8) +
                            "/c" + std::to_string(d % 8) + "/f";
    for (int f = 0; f < 32; ++f)
      fake.AddFile(dir + std::to_string(f), static_cast<std::int64_t>(random() % 100000));
  }
}

// The line as FileCount, UsedBytes and TotalBytes.
std::string LineOf(FakePlatform& fake, const WalkSettings& settings) {
  TUsageRecord record;
  WalkDirectory(fake, "/t/", 4096, record, settings);
  EXPECT_EQ(fake.OpenListingCount(), 0) << "every listing is closed";
  return std::to_string(record.FileCount) + " " + std::to_string(record.UsedBytes) + " " +
         std::to_string(record.TotalBytes);
}

// A walk stepped in the order `order` picks, on 4 processors, on a file
// system that serves `most` walkers at once: each step takes 1,000 us of a
// walker's time, so the fake's clock moves by 1,000 us over the walkers
// that can run, up to `most` of them. The process uses a twentieth of that
// on the processors: the walkers mostly wait.
WalkSettings ServedUpTo(FakePlatform& fake, std::size_t most, std::mt19937* order) {
  fake.SetUsableProcessors(4);
  WalkSettings settings;
  settings.MostThreads = 0;
  settings.EntriesBeforeThreads = 0;
  settings.Schedule = [&fake, most, order](std::size_t choices) {
    const std::uint64_t step = 1000 / std::min(choices, most);
    fake.AdvanceClock(step);
    fake.AdvanceProcessorTime(step * std::min(choices, most) / 20);
    return (*order)() % choices;
  };
  return settings;
}

// The walk grows past the processors while more walkers pay, to where they
// stop paying and at most about as many again past it: a try that does not pay parks its
// walkers again, and tries later wake the same ones. The line stays the
// one-thread line, whichever walkers were parked when.
TEST(Crew, AnAutomaticWalkEndsNearTheWalkersThatPay) {
  for (const std::size_t most : {std::size_t{16}, std::size_t{32}}) {
    for (int seed = 1; seed <= 4; ++seed) {
      FakePlatform one(FakePlatform::Style::Posix);
      AddTree(one, seed);
      const std::string expected = LineOf(one, WalkSettings());
      std::mt19937 order(static_cast<unsigned>(seed));
      FakePlatform fake(FakePlatform::Style::Posix);
      AddTree(fake, seed);
      EXPECT_EQ(LineOf(fake, ServedUpTo(fake, most, &order)), expected)
          << most << " served, seed " << seed;
      EXPECT_GE(fake.StacksMade(), static_cast<int>(most)) << most << " served, seed " << seed;
      // Past `most`, more walkers still make it likelier that `most` of
      // them have work at a step, so the rate rises a little further.
      EXPECT_LE(fake.StacksMade(), static_cast<int>(2 * most + most / 2))
          << most << " served, seed " << seed;
    }
  }
}

// The walk in which this thread last opened a listing.
thread_local int countedInWalk = 0;

// On threads: a walk whose rate rises with the walkers that open listings
// grows past the processors; one whose rate stays flat parks the walkers
// its tries add, and ends with them parked. Either way the line is the
// one-thread line (and ThreadSanitizer, in its build, sees parking and
// waking under the locks).
TEST(Crew, WalkersGrowAndParkOnThreads) {
  int walk = 0;
  for (const bool rising : {true, false}) {
    for (int seed = 1; seed <= 3; ++seed) {
      FakePlatform one(FakePlatform::Style::Posix);
      AddTree(one, seed);
      const std::string expected = LineOf(one, WalkSettings());
      FakePlatform fake(FakePlatform::Style::Posix);
      AddTree(fake, seed);
      fake.SetUsableProcessors(4);
      ++walk;
      std::atomic<int> opening{0};
      fake.OnOpenListing([&](const std::string&) {
        std::uint64_t share = 1;
        if (rising) {
          if (countedInWalk != walk) {
            countedInWalk = walk;
            ++opening;
          }
          share = static_cast<std::uint64_t>(opening.load());
        }
        fake.AdvanceClock(20000 / share);
        fake.AdvanceProcessorTime(100);
        // So that the walkers are seen busy, as they are while they wait.
        WorkLock pause;
        Locked held(pause);
        pause.WaitFor(200);
      });
      WalkSettings settings;
      settings.MostThreads = 0;
      settings.EntriesBeforeThreads = 0;
      EXPECT_EQ(LineOf(fake, settings), expected) << rising << ", seed " << seed;
      if (rising) {
        EXPECT_GT(fake.StacksMade(), 4) << "seed " << seed;
      }
    }
  }
}

} // namespace
} // namespace tally
