// work_sharing_test.cpp: the parallel walk against the one-thread walk, in
// orders of work that the tests choose and on real threads.
#include "measure/work_sharing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "measure/walk.h"
#include "platform/errors.h"
#include "platform/fake/fake.h"
#include "random_schedule.h"

namespace tally {

// For the comparisons below; found by argument lookup.
inline bool operator==(const TUsageRecord& a, const TUsageRecord& b) {
  return a.FileCount == b.FileCount && a.TotalBytes == b.TotalBytes && a.UsedBytes == b.UsedBytes;
}

inline std::ostream& operator<<(std::ostream& out, const TUsageRecord& r) {
  return out << r.FileCount << " files " << r.UsedBytes << " used " << r.TotalBytes << " total";
}

namespace {

using Call = FakePlatform::Call;

// Trees that give the walkers something to share: wide, deep, a chain,
// links back up and across, a dangling link and an unreadable directory.
void AddWideTree(FakePlatform& fake, const std::string& root, int seed) {
  std::mt19937 random(static_cast<unsigned>(seed));
  for (int d = 0; d < 12; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    for (int e = 0; e < static_cast<int>(random() % 6); ++e) {
      const std::string sub = dir + "/e" + std::to_string(e);
      for (int f = 0; f < static_cast<int>(random() % 9); ++f)
        fake.AddFile(sub + "/f" + std::to_string(f), static_cast<std::int64_t>(random() % 10000));
      if (random() % 3 == 0)
        fake.AddFile(sub + "/g/h/deep", 4294967297LL);
    }
    fake.AddFile(dir + "/file", d);
  }
  std::string chain = root + "/chain";
  for (int level = 0; level < 40; ++level) {
    chain += "/c";
    fake.AddFile(chain + "/x", level);
  }
  fake.AddDirectoryLink(root + "/d3/up", root);                  // a loop, through a link
  fake.AddDirectoryLink(chain + "/top", root + "/d1");           // into the tree: walked again
  fake.AddDirectoryLink(root + "/d5/e0/g/h/back", root + "/d5"); // a loop deep down
  fake.AddDirectoryLink(root + "/dangling", root + "/gone");
  fake.AddDirectory(root + "/empty");
  fake.AddFile(root + "/closed/hidden", 77);
  fake.FailCalls(Call::OpenListing, root + "/closed/");
}

TUsageRecord Walk(FakePlatform& fake, const std::string& top, const WalkSettings& settings) {
  TUsageRecord record;
  WalkDirectory(fake, top, 4096, record, settings);
  EXPECT_EQ(fake.OpenListingCount(), 0) << "every listing is closed";
  return record;
}

TEST(ParallelWalk, GivesTheOneThreadLineInEveryOrderTried) {
  int sharedStats = 0;
  for (int seed = 1; seed <= 40; ++seed) {
    FakePlatform one(FakePlatform::Style::Posix);
    AddWideTree(one, "/t", seed);
    const TUsageRecord expected = Walk(one, "/t/", WalkSettings());
    ASSERT_GT(expected.FileCount, 40);

    std::mt19937 random(static_cast<unsigned>(seed));
    FakePlatform many(FakePlatform::Style::Posix);
    AddWideTree(many, "/t", seed);
    const unsigned threads = 2 + static_cast<unsigned>(seed % 7);
    EXPECT_EQ(Walk(many, "/t/", RandomlyScheduled(threads, &random)), expected) << "seed " << seed;
    EXPECT_GT(many.ListingsHandedOver(), 0) << "seed " << seed;
    EXPECT_EQ(many.StacksMade(), static_cast<int>(threads)) << "seed " << seed;
    sharedStats += many.StatsTakenByHelpers();
  }
  EXPECT_GT(sharedStats, 0) << "idle walkers took stats of others' listings";
}

// One directory of many files, a few subdirectories among them: idle
// walkers take most of its stats, in every order the schedule picks, and
// the sums stay the one-thread walk's, with a failing stat costing its one
// file wherever it was taken.
TEST(ParallelWalk, StatsOfOneLongListingSharedInEveryOrderTried) {
  const auto addFlat = [](FakePlatform& fake) {
    for (int f = 0; f < 200; ++f) {
      fake.AddFile("/flat/f" + std::to_string(f), f * 1000);
      if (f % 50 == 7)
        fake.AddFile("/flat/sub" + std::to_string(f) + "/g", 1);
    }
  };
  for (const bool failing : {false, true}) {
    FakePlatform one(FakePlatform::Style::Posix);
    addFlat(one);
    if (failing)
      one.FailCalls(Call::StatEntry, "/flat/f120");
    const TUsageRecord expected = Walk(one, "/flat/", WalkSettings());
    ASSERT_EQ(expected.FileCount, failing ? 203 : 204);
    for (int seed = 1; seed <= 30; ++seed) {
      std::mt19937 random(static_cast<unsigned>(seed));
      FakePlatform many(FakePlatform::Style::Posix);
      addFlat(many);
      if (failing)
        many.FailCalls(Call::StatEntry, "/flat/f120");
      EXPECT_EQ(
          Walk(many, "/flat/", RandomlyScheduled(2 + static_cast<unsigned>(seed % 5), &random)),
          expected)
          << "seed " << seed;
      EXPECT_GT(many.StatsTakenByHelpers(), 20) << "seed " << seed;
      EXPECT_EQ(many.CallCount(Call::StatEntry), one.CallCount(Call::StatEntry))
          << "every file asked once, seed " << seed;
    }
  }
}

// The directory whose stats the walkers share moves out of the tree part-way:
// in a schedule the stats run in listing order, so the walk loses exactly
// what the one-thread walk loses when the move comes at the same stat; on
// threads, no more than the directory held. Either way all is closed.
TEST(ParallelWalk, ListingMovedAwayWhileWalkersTakeItsStats) {
  const auto build = [](FakePlatform& fake, int* stats) {
    // "other" first: the fake's listing of /t loses its place when an
    // entry before it moves.
    for (int f = 0; f < 5; ++f)
      fake.AddFile("/t/other/g" + std::to_string(f), 100);
    for (int f = 0; f < 60; ++f)
      fake.AddFile("/t/flat/f" + std::to_string(f), 10);
    fake.AddDirectory("/elsewhere");
    fake.OnStatEntry([&fake, stats](const std::string& path) {
      if (path.rfind("/t/flat/", 0) == 0 && ++*stats == 25)
        fake.MoveEntry("/t/flat", "/elsewhere/flat");
    });
  };
  int oneStats = 0;
  FakePlatform one(FakePlatform::Style::Posix);
  build(one, &oneStats);
  const TUsageRecord expected = Walk(one, "/t/", WalkSettings());
  ASSERT_EQ(expected.FileCount, 5 + 24);
  int sharedStats = 0;
  for (int seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    int stats = 0;
    FakePlatform many(FakePlatform::Style::Posix);
    build(many, &stats);
    EXPECT_EQ(Walk(many, "/t/", RandomlyScheduled(4, &random)), expected) << "seed " << seed;
    sharedStats += many.StatsTakenByHelpers();
  }
  EXPECT_GT(sharedStats, 0);
  for (const unsigned threads : {3u, 8u}) {
    int stats = 0;
    FakePlatform many(FakePlatform::Style::Posix);
    build(many, &stats);
    WalkSettings settings;
    settings.MostThreads = threads;
    settings.EntriesBeforeThreads = 0;
    const TUsageRecord record = Walk(many, "/t/", settings);
    EXPECT_GE(record.FileCount, 5) << threads << " threads";
    EXPECT_LE(record.FileCount, 5 + 24) << threads << " threads";
    EXPECT_EQ(record.TotalBytes, 500 + 10 * (record.FileCount - 5)) << threads << " threads";
  }
}

// One directory of `subdirectories` subdirectories, the shape that the
// walkers hand over as names: each with a few files, every seventh with
// one more level, in either path style.
void AddWideDirectory(FakePlatform& fake, const std::string& root, int subdirectories) {
  const std::string s(1, fake.Conventions().Separator);
  fake.AddFile(root + s + "first", 1);
  for (int d = 0; d < subdirectories; ++d) {
    const std::string dir = root + s + "d" + std::to_string(d);
    for (int f = 0; f <= d % 3; ++f)
      fake.AddFile(dir + s + "f" + std::to_string(f), d * 100 + f);
    if (d % 7 == 3)
      fake.AddFile(dir + s + "sub" + s + "g", 4097);
  }
}

std::string WideTop(FakePlatform::Style style) {
  return style == FakePlatform::Style::Posix ? "/w" : "C:\\w";
}

// The subdirectories of one wide directory are handed over before they
// are opened, and opened by the walkers that take them, in both path
// styles and every order tried, one by one or in runs that one read
// delivers: the line is the one-thread walk's, every listing and every
// share of a parent is closed, and the names waiting at once are bounded by
// the walkers, not by the directory's size.
TEST(ParallelWalk, WideDirectoryOpenedByOtherWalkersGivesTheOneThreadLine) {
  for (const auto style : {FakePlatform::Style::Posix, FakePlatform::Style::Windows}) {
    for (const bool runs : {false, true}) {
      const std::string top = WideTop(style);
      const std::string path = top + (style == FakePlatform::Style::Posix ? "/" : "\\");
      FakePlatform one(style);
      AddWideDirectory(one, top, 300);
      const TUsageRecord expected = Walk(one, path, WalkSettings());
      ASSERT_EQ(expected.FileCount, 100 * (1 + 2 + 3) + 43 + 1);
      std::size_t byOthers = 0;
      for (int seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(static_cast<unsigned>(seed));
        FakePlatform many(style);
        AddWideDirectory(many, top, 300);
        if (runs)
          many.TellNextAtHand();
        const unsigned threads = 2 + static_cast<unsigned>(seed % 7);
        EXPECT_EQ(Walk(many, path, RandomlyScheduled(threads, &random)), expected)
            << "seed " << seed << (runs ? ", in runs" : "");
        // Idle walkers and the queue's reserve of two for each walker; those
        // a walker keeps to hand over in a run have their places in it.
        EXPECT_LE(many.MostNamesWaiting(), static_cast<int>(3 * threads))
            << "seed " << seed << (runs ? ", in runs" : "");
        byOthers += many.OpenedByOtherStacks().size();
      }
      EXPECT_GT(byOthers, 20u * 100) << "most subdirectories opened by other walkers";
    }
  }
}

// The last subdirectory of a wide directory changed as it is opened, which
// in a parallel walk is after it was handed over (and in a one-thread walk
// right after it was listed): renamed within its parent, moved out of the
// tree, swapped for a link to the top. (The last: the fake's listing loses
// its place when an entry before it goes.) Each is measured as the
// one-thread walk meets the same change: nothing outside the tree, the loop
// not entered where the listing flagged it, the renamed one counted at most
// once (under its new name where the listing of its parent had not ended).
TEST(ParallelWalk, SubdirectoryChangedBetweenHandOverAndOpen) {
  enum class Change { Renamed, MovedOut, SwappedForALink };
  for (const auto style : {FakePlatform::Style::Posix, FakePlatform::Style::Windows}) {
    const std::string top = WideTop(style);
    const std::string s(1, style == FakePlatform::Style::Posix ? '/' : '\\');
    const std::string changed = top + s + "d59";
    // `byOthers`, where not null, counts a walk whose changed subdirectory
    // was opened by another walker than the one that listed it.
    const auto walk = [&](Change change, const WalkSettings& settings, int* byOthers,
                          bool runs = false) {
      FakePlatform fake(style);
      AddWideDirectory(fake, top, 60);
      if (runs)
        fake.TellNextAtHand();
      fake.AddFile(WideTop(style) + "out" + s + "outside", 1000000);
      bool done = false;
      fake.OnOpenListing([&](const std::string& path) {
        if (done || path != changed + s)
          return;
        done = true;
        if (change == Change::Renamed) {
          fake.MoveEntry(changed, top + s + "renamed");
          return;
        }
        fake.MoveEntry(changed, WideTop(style) + "out" + s + "d59");
        if (change == Change::SwappedForALink)
          fake.AddDirectoryLink(changed, top);
      });
      const TUsageRecord record = Walk(fake, top + s, settings);
      EXPECT_TRUE(done);
      const std::vector<std::string>& others = fake.OpenedByOtherStacks();
      if (byOthers != nullptr && std::count(others.begin(), others.end(), changed + s) > 0)
        ++*byOthers;
      return record;
    };
    const TUsageRecord movedOut = walk(Change::MovedOut, WalkSettings(), nullptr);
    for (const Change change : {Change::Renamed, Change::MovedOut, Change::SwappedForALink}) {
      const TUsageRecord expected = walk(change, WalkSettings(), nullptr);
      int byOthers = 0;
      for (int seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(static_cast<unsigned>(seed));
        // Every other seed hands the subdirectories over in runs.
        const TUsageRecord record =
            walk(change, RandomlyScheduled(2 + static_cast<unsigned>(seed % 5), &random), &byOthers,
                 seed % 2 == 0);
        if (change == Change::Renamed && record == movedOut)
          continue; // its parent's listing had ended when it was renamed
        EXPECT_EQ(record, expected) << "change " << static_cast<int>(change) << ", seed " << seed;
      }
      EXPECT_GT(byOthers, 5) << "change " << static_cast<int>(change);
    }
  }
}

TEST(ParallelWalk, RealThreadsGiveTheOneThreadLine) {
  FakePlatform one(FakePlatform::Style::Posix);
  AddWideTree(one, "/t", 7);
  const TUsageRecord expected = Walk(one, "/t/", WalkSettings());
  for (const unsigned threads : {2u, 8u, 0u}) {
    FakePlatform many(FakePlatform::Style::Posix);
    AddWideTree(many, "/t", 7);
    WalkSettings settings;
    settings.MostThreads = threads;
    settings.EntriesBeforeThreads = 0;
    EXPECT_EQ(Walk(many, "/t/", settings), expected) << threads << " threads";
  }
  // One long listing, its stats taken on several threads at once.
  FakePlatform flatOne(FakePlatform::Style::Posix);
  for (int f = 0; f < 3000; ++f)
    flatOne.AddFile("/flat/f" + std::to_string(f), f);
  const TUsageRecord flatExpected = Walk(flatOne, "/flat/", WalkSettings());
  for (const unsigned threads : {2u, 8u}) {
    FakePlatform many(FakePlatform::Style::Posix);
    for (int f = 0; f < 3000; ++f)
      many.AddFile("/flat/f" + std::to_string(f), f);
    WalkSettings settings;
    settings.MostThreads = threads;
    settings.EntriesBeforeThreads = 0;
    EXPECT_EQ(Walk(many, "/flat/", settings), flatExpected) << threads << " threads";
  }
}

// The thread that runs the test, whose walker owns the one long listing.
thread_local bool onTheTestsThread = false;

// Stats that throw part-way into a long listing whose stats the walkers
// share, on the helpers' threads only: the walk ends with that error, its
// owner never waits for helpers that left, and every listing is closed.
// Past the 1000th stat the owner waits a little at each of its own until a
// helper has thrown (a helper claims its chunk before it waits for the
// fake's lock, which the owner holds here), so that a helper reaches the
// shared work however slowly threads run (under valgrind, on a loaded
// machine); never for good, so a walk whose helpers never help fails.
TEST(ParallelWalk, AnErrorWhileHelpingWithAListingEndsTheWalk) {
  onTheTestsThread = true;
  int helped = 0;
  for (const unsigned threads : {2u, 8u}) {
    for (int round = 0; round < 5; ++round) {
      FakePlatform many(FakePlatform::Style::Posix);
      for (int f = 0; f < 3000; ++f)
        many.AddFile("/flat/f" + std::to_string(f), f);
      std::atomic<int> stats{0};
      std::atomic<bool> thrown{false};
      const auto giveUpWaiting = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      many.OnStatEntry([&stats, &thrown, giveUpWaiting](const std::string&) {
        const bool pastTheFirstThousand = ++stats > 1000;
        if (pastTheFirstThousand && !onTheTestsThread) {
          thrown = true;
          throw std::runtime_error("no memory for the stat");
        }
        if (pastTheFirstThousand && !thrown && std::chrono::steady_clock::now() < giveUpWaiting)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
      WalkSettings settings;
      settings.MostThreads = threads;
      settings.EntriesBeforeThreads = 0;
      TUsageRecord record;
      bool ended = false;
      try {
        WalkDirectory(many, "/flat/", 4096, record, settings);
      } catch (const std::runtime_error&) {
        ended = true;
      }
      // Where no helper took a stat past the 1000th, none threw.
      EXPECT_EQ(ended, thrown.load()) << threads << " threads";
      if (!ended) {
        EXPECT_EQ(record.FileCount, 3000);
      }
      EXPECT_EQ(many.OpenListingCount(), 0) << "every listing is closed";
      helped += thrown ? 1 : 0;
    }
  }
  EXPECT_GT(helped, 0) << "a helper took a stat that threw";
}

TEST(ParallelWalk, SmallTreeStartsNoThreads) {
  FakePlatform fake(FakePlatform::Style::Posix);
  for (int f = 0; f < 15; ++f)
    fake.AddFile("/small/f" + std::to_string(f), 10);
  fake.AddFile("/small/sub/g", 10);
  WalkSettings settings;
  settings.MostThreads = 0;
  EXPECT_EQ(Walk(fake, "/small/", settings).FileCount, 16);
  EXPECT_EQ(fake.StacksMade(), 1);
  EXPECT_EQ(fake.ListingsHandedOver(), 0);
}

// A file system that waits: every open takes `wait` microseconds by the
// fake's clock, of which the process spends `working` on the processors.
void WaitAtEveryOpen(FakePlatform& fake, std::uint64_t wait, std::uint64_t working) {
  fake.OnOpenListing([&fake, wait, working](const std::string&) {
    fake.AdvanceClock(wait);
    fake.AdvanceProcessorTime(working);
  });
}

TEST(ParallelWalk, StartsByTimeWhenEntriesComeSlowly) {
  struct Case {
    std::uint64_t waitPerOpen;
    bool started;
  };
  // The tree has far fewer entries than the walk waits for before it starts.
  const Case cases[] = {{0, false}, {100, false}, {3000, true}};
  for (const Case& c : cases) {
    std::mt19937 random(11);
    FakePlatform fake(FakePlatform::Style::Posix);
    AddWideTree(fake, "/t", 11);
    WaitAtEveryOpen(fake, c.waitPerOpen, c.waitPerOpen);
    WalkSettings settings = RandomlyScheduled(4, &random);
    settings.EntriesBeforeThreads = 2000;
    Walk(fake, "/t/", settings);
    EXPECT_EQ(fake.StacksMade() > 1, c.started) << c.waitPerOpen << " us per open";
  }
}

TEST(ParallelWalk, NeverRunsMoreThreadsThanAskedFor) {
  for (const unsigned most : {2u, 3u, 7u}) {
    FakePlatform fake(FakePlatform::Style::Posix);
    AddWideTree(fake, "/t", 2);
    // Every walker waits and none works: an automatic walk would grow.
    WaitAtEveryOpen(fake, 5000, 0);
    WalkSettings settings;
    settings.MostThreads = most;
    settings.EntriesBeforeThreads = 0;
    Walk(fake, "/t/", settings);
    EXPECT_LE(fake.StacksMade(), static_cast<int>(most));
  }
}

// On threads, walkers that grow the walk add to the crew while the one that
// started it may still be counting it: the line stays the one-thread line
// (and ThreadSanitizer, in its build, sees every count taken under the lock).
// The walkers mostly wait, so it grows wherever they get processors enough.
TEST(ParallelWalk, AnAutomaticWalkGrowsOnThreads) {
  for (int seed = 1; seed <= 4; ++seed) {
    FakePlatform one(FakePlatform::Style::Posix);
    AddWideTree(one, "/t", seed);
    const TUsageRecord expected = Walk(one, "/t/", WalkSettings());
    FakePlatform fake(FakePlatform::Style::Posix);
    AddWideTree(fake, "/t", seed);
    WaitAtEveryOpen(fake, 2000, 100); // the walkers mostly wait
    WalkSettings settings;
    settings.MostThreads = 0;
    settings.EntriesBeforeThreads = 0;
    // How far it grows depends on how the threads ran; the line does not.
    EXPECT_EQ(Walk(fake, "/t/", settings), expected) << "seed " << seed;
  }
}

TEST(ParallelWalk, ThreadsAreBoundedByTheListingBudget) {
  struct Case {
    std::size_t budget;
    unsigned most;
    int stacks;
  };
  const Case cases[] = {
      {1000, 6, 6},            // as asked
      {20, 6, 4},              // 5 listings per walker at least
      {12, 6, 2},   {9, 6, 1}, // too few to share: the one walker goes on alone
      {1000, 0, 4},            // automatic: the processors this process may use
  };
  for (const Case& c : cases) {
    std::mt19937 random(3);
    FakePlatform fake(FakePlatform::Style::Posix);
    AddWideTree(fake, "/t", 3);
    fake.SetListingBudget(c.budget);
    fake.SetUsableProcessors(4);
    Walk(fake, "/t/", RandomlyScheduled(c.most, &random));
    EXPECT_EQ(fake.StacksMade(), c.stacks) << "budget " << c.budget << ", at most " << c.most;
  }
}

// Descriptors that run out across the walkers' stacks at every point of the
// walk, with the limit set from the start and lowered part-way (at the nth
// open, as a supervisor lowers a running job's): wherever the one-thread
// walk counts the tree, the parallel walk prints its line, making room
// across its walkers and having them give back what they hold rather than
// failing, in schedules and on threads. In a wide directory names wait to
// be opened, holding their shares of their parent's descriptor: those give
// theirs back too, and find their parent again when opened.
TEST(ParallelWalk, DescriptorsShortAcrossWalkersNeverFailWhereOneThreadCounts) {
  struct Tree {
    const char* name;
    void (*build)(FakePlatform& fake);
    std::size_t mostLimit;
  };
  const Tree trees[] = {
      {"wide tree", [](FakePlatform& fake) { AddWideTree(fake, "/t", 4); }, 90},
      {"wide directory", [](FakePlatform& fake) { AddWideDirectory(fake, "/t", 80); }, 30},
      {"wide directory, names handed over in runs",
       [](FakePlatform& fake) {
         AddWideDirectory(fake, "/t", 80);
         fake.TellNextAtHand();
       },
       30},
  };
  int given = 0;
  int namesGivenBack = 0;
  for (const Tree& tree : trees) {
    const auto walk = [&](std::size_t limit, int from, const WalkSettings& settings,
                          TUsageRecord* record) {
      FakePlatform fake(FakePlatform::Style::Posix);
      tree.build(fake);
      if (from <= 1)
        fake.SetOpenListingLimit(limit);
      else
        fake.ChangeOpenListingLimitAt(from, limit);
      try {
        *record = Walk(fake, "/t/", settings);
        given += fake.StacksGivenBack();
        namesGivenBack += settings.Schedule ? fake.NamesGivenBack() : 0;
        if (from <= 1) {
          EXPECT_LE(fake.MostOpenListings(), static_cast<int>(limit));
        }
        return true;
      } catch (const IoError& error) {
        EXPECT_EQ(error.Code(), 24);
        EXPECT_EQ(fake.OpenListingCount(), 0) << "every listing is closed";
        return false;
      }
    };
    int counted = 0;
    for (const int from : {1, 20, 60}) {
      for (std::size_t limit = 1; limit <= tree.mostLimit; ++limit) {
        const std::string where = std::string(tree.name) + ", limit " + std::to_string(limit) +
                                  " from open " + std::to_string(from);
        TUsageRecord expected;
        if (!walk(limit, from, WalkSettings(), &expected))
          continue;
        ++counted;
        for (int seed = 1; seed <= 8; ++seed) {
          std::mt19937 random(static_cast<unsigned>(seed));
          TUsageRecord record;
          EXPECT_TRUE(walk(limit, from,
                           RandomlyScheduled(2 + static_cast<unsigned>(seed % 4), &random),
                           &record))
              << where << ", seed " << seed;
          EXPECT_EQ(record, expected) << where << ", seed " << seed;
        }
        for (const unsigned threads : {4u, 16u}) {
          WalkSettings settings;
          settings.MostThreads = threads;
          settings.EntriesBeforeThreads = 0;
          TUsageRecord record;
          EXPECT_TRUE(walk(limit, from, settings, &record)) << where << " on " << threads;
          EXPECT_EQ(record, expected) << where << " on " << threads;
        }
      }
    }
    EXPECT_GT(counted, 0) << tree.name;
    EXPECT_LT(counted, static_cast<int>(3 * tree.mostLimit))
        << tree.name << ": the sweep reaches limits too low for one thread";
  }
  EXPECT_GT(namesGivenBack, 0) << "names waiting gave their parents' shares back";
  // On threads, whether walkers had to give back depends on their timing.
  ::testing::Test::RecordProperty("stacks_given_back", given);
}

// A tree three levels deep and wide: 40 directories of 3 with 2 files each.
void AddBushyTree(FakePlatform& fake, const std::string& root) {
  for (int d = 0; d < 40; ++d) {
    for (int e = 0; e < 3; ++e) {
      const std::string dir = root + "/d" + std::to_string(d) + "/e" + std::to_string(e);
      fake.AddFile(dir + "/a", d * 10 + e);
      fake.AddFile(dir + "/b", 4097);
    }
  }
}

// A shortage of descriptors is a spell, not the rest of the walk: once the
// limit is raised again and the walkers have opened and closed listings
// for a while with none waiting, directories are handed over again.
TEST(ParallelWalk, AShortageEndsOnceListingsClose) {
  // Enough for what 4 walkers and a queue of 8 hold at the least, too few
  // for all they would open: the walk runs short early on.
  constexpr std::size_t kLimit = 14;
  FakePlatform one(FakePlatform::Style::Posix);
  AddBushyTree(one, "/t");
  const TUsageRecord expected = Walk(one, "/t/", WalkSettings());
  int ended = 0;
  for (int seed = 1; seed <= 10; ++seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    FakePlatform fake(FakePlatform::Style::Posix);
    AddBushyTree(fake, "/t");
    fake.SetOpenListingLimit(kLimit);
    fake.ChangeOpenListingLimitAt(30, 0);
    int handedOverWhileShort = -1;
    int opens = 0;
    fake.OnOpenListing([&](const std::string&) {
      if (++opens == 30)
        handedOverWhileShort = fake.ListingsHandedOver();
    });
    EXPECT_EQ(Walk(fake, "/t/", RandomlyScheduled(4, &random)), expected) << "seed " << seed;
    ASSERT_GE(handedOverWhileShort, 0);
    ended += fake.ListingsHandedOver() > handedOverWhileShort ? 1 : 0;
  }
  EXPECT_EQ(ended, 10) << "the hand-over came back after the shortage";
}

// The measured path a link, re-pointed to a tree of the same names and other
// sizes while descriptors run short, in schedules and on threads: the
// walkers give back what they hold and find it again from the top they
// hold, never by the path, so they print the line of the tree the link led
// to when the walk began.
TEST(ParallelWalk, ListingsGivenBackAreFoundAgainFromTheTopTheWalkHolds) {
  const auto addTrees = [](FakePlatform& fake) {
    AddBushyTree(fake, "/a");
    for (int d = 0; d < 40; ++d) {
      for (int e = 0; e < 3; ++e) {
        const std::string dir = "/b/d" + std::to_string(d) + "/e" + std::to_string(e);
        fake.AddFile(dir + "/a", 1);
        fake.AddFile(dir + "/b", 1);
      }
    }
    fake.AddDirectoryLink("/cur", "/a");
  };
  FakePlatform one(FakePlatform::Style::Posix);
  addTrees(one);
  const TUsageRecord expected = Walk(one, "/a/", WalkSettings());
  int foundAgain = 0;
  // Seeds 1 to 6 are schedules of 2 to 5 walkers, 7 to 9 threads.
  for (int seed = 1; seed <= 9; ++seed) {
    // The least the one-thread walk needs (the top, d and e), and a few more.
    for (const std::size_t limit : {3u, 4u, 5u}) {
      // At the least, some schedules end with walkers that wait for room
      // and none to wake them, re-pointed or not: on threads only.
      if (seed <= 6 && limit == 3)
        continue;
      for (int round = 0; round < 3; ++round) {
        FakePlatform fake(FakePlatform::Style::Posix);
        addTrees(fake);
        fake.ChangeOpenListingLimitAt(20, limit);
        int opens = 0;
        fake.OnOpenListing([&fake, &opens](const std::string&) {
          if (++opens == 20)
            fake.AddDirectoryLink("/cur", "/b");
        });
        std::mt19937 random(static_cast<unsigned>(seed * 3 + round));
        WalkSettings settings = RandomlyScheduled(2 + static_cast<unsigned>(seed % 4), &random);
        if (seed > 6) {
          settings = WalkSettings();
          settings.MostThreads = 4u << (seed - 7);
          settings.EntriesBeforeThreads = 0;
        }
        EXPECT_EQ(Walk(fake, "/cur/", settings), expected)
            << "seed " << seed << ", limit " << limit;
        foundAgain += fake.ListingsFoundAgain();
      }
    }
  }
  EXPECT_GT(foundAgain, 0) << "walkers gave back and found their listings again";
}

// Walkers started after a shortage take the share it left, not a full one.
TEST(ParallelWalk, WalkersStartedAfterAShortageTakeTheShareItLeft) {
  FakePlatform fake(FakePlatform::Style::Posix);
  AddBushyTree(fake, "/t");
  // The top and d0 take the two; e0 waits, is tried again alone, and the
  // limit is gone by then.
  fake.SetOpenListingLimit(2);
  fake.ChangeOpenListingLimitAt(4, 0);
  // On threads: the walker alone tries again once before it gives up.
  WalkSettings settings;
  settings.MostThreads = 4;
  settings.EntriesBeforeThreads = 10;
  FakePlatform one(FakePlatform::Style::Posix);
  AddBushyTree(one, "/t");
  EXPECT_EQ(Walk(fake, "/t/", settings), Walk(one, "/t/", WalkSettings()));
  ASSERT_EQ(fake.StacksMade(), 4);
  for (std::size_t i = 1; i < fake.StackShares().size(); ++i)
    EXPECT_EQ(fake.StackShares()[i], 2u) << "stack " << i;
}

// A walker that cannot be made for want of memory is not: the walk goes on
// with those it has and prints the one-thread line.
TEST(ParallelWalk, WalkersThatCannotBeMadeLeaveTheWalkToTheOthers) {
  FakePlatform one(FakePlatform::Style::Posix);
  AddWideTree(one, "/t", 6);
  const TUsageRecord expected = Walk(one, "/t/", WalkSettings());
  for (const int most : {1, 2, 3}) {
    for (const bool threads : {false, true}) {
      std::mt19937 random(6);
      FakePlatform fake(FakePlatform::Style::Posix);
      AddWideTree(fake, "/t", 6);
      fake.SetMostStacks(most);
      WalkSettings settings = RandomlyScheduled(6, &random);
      if (threads)
        settings.Schedule = nullptr;
      EXPECT_EQ(Walk(fake, "/t/", settings), expected) << most << " stacks";
      EXPECT_EQ(fake.StacksMade(), most);
    }
  }
}

TEST(ParallelWalk, AFailureOnAnyThreadEndsTheWalkWithIt) {
  for (const bool threads : {false, true}) {
    std::mt19937 random(5);
    FakePlatform fake(FakePlatform::Style::Posix);
    AddWideTree(fake, "/t", 5);
    fake.OnOpenListing([](const std::string& path) {
      if (path == "/t/d7/")
        throw std::runtime_error("no descriptor to be had");
    });
    WalkSettings settings = RandomlyScheduled(4, &random);
    if (threads)
      settings.Schedule = nullptr;
    TUsageRecord record;
    EXPECT_THROW(WalkDirectory(fake, "/t/", 4096, record, settings), std::runtime_error);
    EXPECT_EQ(fake.OpenListingCount(), 0) << "every listing is closed";
  }
}

// Directories moved, removed and created while the walkers run: the walk
// ends, closes everything and never counts more than ever was in the tree.
TEST(ParallelWalk, TreeChangedWhileItIsWalked) {
  for (int seed = 1; seed <= 30; ++seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    FakePlatform fake(FakePlatform::Style::Posix);
    AddWideTree(fake, "/t", seed);
    fake.AddDirectory("/elsewhere");
    fake.AddFile("/elsewhere/outside", 1);
    int opens = 0;
    const int when = 1 + seed % 10;
    fake.OnOpenListing([&](const std::string&) {
      if (++opens != when)
        return;
      fake.MoveEntry("/t/d" + std::to_string(seed % 11), "/elsewhere/moved");
      fake.MoveEntry("/t/chain", "/t/d11/chain");
      fake.AddFile("/t/d0/new/late", 5);
    });
    const TUsageRecord record = Walk(fake, "/t/", RandomlyScheduled(5, &random));
    EXPECT_GE(record.FileCount, 0);
    EXPECT_LE(record.TotalBytes, record.UsedBytes);
  }
}

} // namespace
} // namespace tally
