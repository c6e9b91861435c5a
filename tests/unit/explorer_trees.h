// explorer_trees.h: the small trees, descriptor limits and stacks that the
// explorers of schedules walk (schedule_explorer_test.cpp in the scheduled
// walk, stepped_explorer_test.cpp on stepped threads), and one walk of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure/cluster.h"
#include "measure/walk.h"
#include "platform/errors.h"
#include "platform/fake/fake.h"
#include "schedule_explorer.h"

#include <gtest/gtest.h>

namespace tally {

// Under the sanitizers a walk costs a hundred times what it costs natively,
// most of it mapping memory (each walker started probes for 4 MiB, which
// their allocators map anew: five maps a walk): there the regular tests of
// both explorers run fewer cases.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

inline void AddChain(FakePlatform& fake) {
  std::string dir = "/t";
  for (int level = 0; level < 4; ++level) {
    fake.AddFile(dir + "/f", level + 1);
    dir += "/c";
  }
  fake.AddFile(dir + "/f", 100);
}

// Two chains three deep beside two shallow directories: the walkers each
// deep in one while the other two wait in the queue, holding descriptors.
inline void AddFan(FakePlatform& fake) {
  for (int d = 0; d < 4; ++d) {
    const std::string dir = "/t/d" + std::to_string(d);
    fake.AddFile(d < 2 ? dir + "/e/g/f" : dir + "/f", d + 1);
  }
}

// One listing whose stats idle walkers take, with subdirectories among them.
inline void AddFlat(FakePlatform& fake) {
  for (int f = 0; f < 6; ++f)
    fake.AddFile("/t/f" + std::to_string(f), 1000 * (f + 1));
  fake.AddFile("/t/s0/g", 3);
  fake.AddFile("/t/s1/h/i", 5);
}

// A response file's lines: directories and a file.
inline void AddListed(FakePlatform& fake) {
  fake.AddFile("/p/a/b/f", 7);
  fake.AddFile("/p/c/d/h", 11);
  fake.AddFile("/p/e/i", 12);
  fake.AddFile("/p/g/j/k", 13);
}
const std::vector<std::string> kLines = {"/p/a", "/p/c", "/p/e", "/p/g"};

class Lines final : public PathSource {
public:
  bool NextPath(std::string& path) override {
    if (next_ == kLines.size())
      return false;
    path = kLines[next_++];
    return true;
  }

private:
  std::size_t next_ = 0;
};

struct Tree {
  const char* Name;
  void (*Build)(FakePlatform&);
  bool Listed; // walked through WalkPaths, not from /t/
};
const Tree kTrees[] = {
    {"chain", AddChain, false},
    {"fan", AddFan, false},
    {"flat", AddFlat, false},
    {"response file", AddListed, true},
};

// How the stacks hold their listings: all of them, or (as the POSIX stack
// its levels) at most their share, finding those they gave up or gave back
// again one at a time, each taking a descriptor, and waiting meanwhile as
// able to give back, or as unable where they hold nothing
// (FindListingsAgainOneByOne).
enum class Stacks { HoldAll, OneByOne, OneByOneEmptyCannotGiveBack };
const Stacks kStacks[] = {Stacks::HoldAll, Stacks::OneByOne, Stacks::OneByOneEmptyCannotGiveBack};

// The descriptor limit: `Limit` from the `From`th open on (1: from the
// start), the stacks it bounds, and the calm spell after which a shortage is
// over (WalkSettings::CalmRoomEvents).
struct Limit {
  std::size_t Limit = 0;
  int From = 1;
  Stacks Kind = Stacks::HoldAll;
  std::uint64_t Calm = WalkSettings().CalmRoomEvents;
};
// The program's calm spell, and one short enough that a small tree's
// shortage ends and another begins within a few dozen steps: at the
// program's, a small walk is over before its first shortage is, and what
// a walker must do again in a second one (the one alone's retry once the
// walk has moved) is never tried.
const std::uint64_t kCalmSpells[] = {WalkSettings().CalmRoomEvents, 2};

enum class Outcome { Counted, RunEnded, Hang, Livelock };

inline const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
  case Outcome::Counted:
    return "counted";
  case Outcome::RunEnded:
    return "the run ended (too many open files)";
  case Outcome::Hang:
    return "a hang";
  case Outcome::Livelock:
    return "a livelock (past the step bound)";
  }
  return "?";
}

struct Walked {
  Outcome End = Outcome::Counted;
  TUsageRecord Record;
  int OpenLeft = 0;
  int Opens = 0; // tries to open a listing
};

// Runs the walk itself (not the volume's making) inside `around` where set.
using AroundWalk = std::function<void(const std::function<void()>& walk)>;

inline Walked WalkTree(const Tree& tree, const Limit& limit, WalkSettings settings,
                       const AroundWalk& around = nullptr) {
  settings.CalmRoomEvents = limit.Calm;
  FakePlatform fake(FakePlatform::Style::Posix);
  tree.Build(fake);
  // Lowered part-way as on POSIX: the listings above the new limit hold
  // their numbers, and only one closed below it makes room.
  fake.NumberListingsAsDescriptors();
  if (limit.Kind != Stacks::HoldAll)
    fake.FindListingsAgainOneByOne(limit.Kind == Stacks::OneByOneEmptyCannotGiveBack);
  if (limit.From <= 1)
    fake.SetOpenListingLimit(limit.Limit);
  else
    fake.ChangeOpenListingLimitAt(limit.From, limit.Limit);
  Walked walked;
  fake.OnOpenListing([&walked](const std::string&) { ++walked.Opens; });
  const auto walk = [&] {
    if (tree.Listed) {
      Lines lines;
      ClusterSizes sizes;
      WalkPaths(fake, lines, sizes, walked.Record, settings);
    } else {
      WalkDirectory(fake, "/t/", 4096, walked.Record, settings);
    }
  };
  try {
    if (around)
      around(walk);
    else
      walk();
  } catch (const IoError&) {
    walked.End = Outcome::RunEnded;
  } catch (const std::logic_error&) {
    walked.End = Outcome::Hang;
  } catch (const StepBoundPassed&) {
    walked.End = Outcome::Livelock;
  }
  walked.OpenLeft = fake.OpenListingCount();
  return walked;
}

inline bool SameRecord(const TUsageRecord& a, const TUsageRecord& b) {
  return a.FileCount == b.FileCount && a.TotalBytes == b.TotalBytes && a.UsedBytes == b.UsedBytes;
}

// How an explorer walks a case in a schedule, and its bounds.
struct ExploredWalk {
  const char* Name;
  // Choice points past which a small walk has livelocked.
  std::size_t StepBound;
  // Under the sanitizers: the limits from the start only, and the stacks
  // found again one by one at a stack's least only.
  bool Sanitized;
  // In the regular runs: 2 walkers only, and the limits from the start
  // only (every case in longer runs, or with TALLY_EXPLORE_EVERY_CASE).
  bool Lean;
  std::function<Walked(const Tree& tree, const Limit& limit, unsigned walkers,
                       const WalkSchedule& schedule)>
      Walk;
};

// Explores one tree, walkers and limit; false (with a failure added) at the
// first schedule that breaks a rule. Adds the schedules run to `schedules`.
inline bool ExploreCase(const ExploredWalk& how, const Tree& tree, unsigned walkers,
                        const Limit& limit, const Walked& expected, std::size_t mostDifferent,
                        std::size_t* schedules) {
  ScheduleExplorer explorer(mostDifferent, how.StepBound);
  bool held = true;
  std::size_t ran = 0;
  *schedules += explorer.Explore([&](const WalkSchedule& schedule) {
    ++ran;
    const Walked walked = how.Walk(tree, limit, walkers, schedule);
    held = walked.End == Outcome::Counted && SameRecord(walked.Record, expected.Record) &&
           walked.OpenLeft == 0;
    if (!held)
      ADD_FAILURE() << tree.Name << ", " << walkers << " walkers, limit " << limit.Limit
                    << " from open " << limit.From
                    << (limit.Kind == Stacks::HoldAll ? ""
                        : limit.Kind == Stacks::OneByOne
                            ? ", found again one by one"
                            : ", found again one by one, empty stacks unable to give back")
                    << ", calm after " << limit.Calm << " events"
                    << ": " << OutcomeName(walked.End) << ", " << walked.Record.FileCount
                    << " files of " << expected.Record.FileCount << ", " << walked.OpenLeft
                    << " listings left open, in schedule " << explorer.Describe() << ", number "
                    << ran << " of the case, " << *schedules + ran << " of its tree and walkers";
    return held;
  });
  return held;
}

// Every case of every tree (each at both calm spells), 2 and 3 walkers, in
// every schedule within TALLY_EXPLORE_CHOICES (2 unless set) choices of the
// plain one; stops at the first failure.
inline void ExploreEverySmallWalk(const ExploredWalk& how) {
  const std::size_t mostDifferent = ScheduleExplorer::MostDifferentChoices(2);
  const bool longer = mostDifferent > 2;
  const bool every = !how.Lean || longer || std::getenv("TALLY_EXPLORE_EVERY_CASE") != nullptr;
  const bool verbose = std::getenv("TALLY_EXPLORE_VERBOSE") != nullptr;
  for (const Tree& tree : kTrees) {
    // The least limit the one-thread walk counts with where stacks hold all
    // their listings; where they find them again one by one, as on POSIX,
    // one thread counts with less (2, a stack's least, from the start).
    std::size_t least = 1;
    while (WalkTree(tree, Limit{least, 1}, WalkSettings()).End != Outcome::Counted)
      ++least;
    const int opens = WalkTree(tree, Limit{0, 1}, WalkSettings()).Opens;
    for (const unsigned walkers : {2u, 3u}) {
      if (walkers > 2 && !every)
        continue;
      std::size_t schedules = 0;
      int cases = 0;
      for (std::size_t limit = 2; limit <= least + 2; ++limit) {
        // Lowered part-way: the limits up to the least at each open in turn;
        // in longer runs, the others too; under the sanitizers, none. Cases
        // where one thread does not count are left out.
        const int lastFrom = (limit <= least && !how.Sanitized && every) || longer ? opens : 1;
        for (int from = 1; from <= lastFrom; ++from) {
          for (const Stacks stacks : kStacks) {
            // Under the sanitizers the stacks found again one by one take a
            // stack's least only, and wait as POSIX's do.
            if (how.Sanitized && !longer && stacks != Stacks::HoldAll &&
                (stacks != Stacks::OneByOne || limit != 2))
              continue;
            for (const std::uint64_t calm : kCalmSpells) {
              // The short calm spell: not in the lean regular runs (on
              // stepped threads it found nothing the program's missed, at
              // twice the time), and under the sanitizers at a stack's least
              // only, where a shortage ends and begins again soonest.
              if (calm != kCalmSpells[0] && (!every || (how.Sanitized && !longer && limit != 2)))
                continue;
              const Limit setting{limit, from, stacks, calm};
              const Walked expected = WalkTree(tree, setting, WalkSettings());
              if (expected.End != Outcome::Counted)
                continue;
              ++cases;
              if (!ExploreCase(how, tree, walkers, setting, expected, mostDifferent, &schedules))
                return;
            }
          }
        }
      }
      ::testing::Test::RecordProperty(std::string(how.Name) + "_" + tree.Name + "_" +
                                          std::to_string(walkers),
                                      std::to_string(schedules));
      if (verbose)
        std::printf("%s: %s, %u walkers: %d limits, %zu schedules\n", how.Name, tree.Name, walkers,
                    cases, schedules);
    }
  }
}

} // namespace tally
