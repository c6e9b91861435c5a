// progress_test.cpp: the status line of long runs, on the fake's terminal
// and clock: when it appears, how often it changes, how wide it is, and that
// it is gone before anything else is written.
#include "measure/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "driver/report.h"
#include "driver/run.h"
#include "measure/measure_path.h"
#include "platform/fake/fake.h"
#include "platform/threads.h"

namespace tally {
namespace {

using Event = FakePlatform::TerminalEvent;

constexpr std::uint64_t kSecond = 1000000;
constexpr int kDirectories = 40;
constexpr int kFilesEach = 100; // 4,000 files: 15 publish points

// C:\t with 40 directories of 100 files of 1,000 bytes (4,096 used each);
// every listing opened moves the clock on by `step`, as a slow volume would.
// One walker, so that the clock moves the same way at every run.
struct SlowVolume {
  explicit SlowVolume(std::uint64_t step, std::size_t width = 80) {
    fake.MutableConventions().ThreadsSetting = "1";
    fake.SetAllocationUnit("C:", 512, 8);
    for (int d = 0; d < kDirectories; ++d)
      for (int f = 0; f < kFilesEach; ++f)
        fake.AddFile("C:\\t\\d" + std::to_string(d) + "\\f" + std::to_string(f), 1000);
    fake.SetStatusTerminal(width);
    fake.OnOpenListing([this, step](const std::string&) { fake.AdvanceClock(step); });
  }
  int Tally(const std::string& commandLine, StatusDrawing drawing = StatusDrawing::Inline) {
    fake.SetCommandLine(commandLine);
    return RunTally(fake, drawing);
  }
  std::vector<Event> Statuses() const {
    std::vector<Event> shown;
    for (const Event& event : fake.Terminal())
      if (event.What.rfind("status ", 0) == 0)
        shown.push_back(event);
    return shown;
  }
  FakePlatform fake;
};

const std::string kReport = "out 4000 files 16,384,000 bytes used (4,000,000 bytes total)";

// The file count of a status line.
std::int64_t ShownFiles(const Event& event) {
  const std::size_t from = std::string("status tally: ").size();
  std::string digits;
  for (std::size_t i = from; i < event.What.size() && event.What[i] != ' '; ++i)
    if (event.What[i] != ',')
      digits += event.What[i];
  return std::stoll(digits);
}

// What the terminal holds at the end: each status line replaced by the
// next, then erased, then the report line alone.
void ExpectErasedBeforeTheLast(const FakePlatform& fake, const std::string& last) {
  const std::vector<Event>& events = fake.Terminal();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2].What, "erase");
  EXPECT_EQ(events.back().What, last);
  for (std::size_t i = 0; i + 2 < events.size(); ++i)
    EXPECT_EQ(events[i].What.rfind("status ", 0), 0u) << i << ": " << events[i].What;
}

TEST(WalkProgress, AppearsAfterASecondAtMostFourTimesASecondAndGoesBeforeTheReport) {
  SlowVolume volume(100000); // 41 listings: 4.1 s
  EXPECT_EQ(volume.Tally("tally.exe C:\\t"), 0);
  const std::vector<Event> shown = volume.Statuses();
  ASSERT_GE(shown.size(), 5u);
  EXPECT_GE(shown.front().At, kSecond);
  EXPECT_EQ(shown.front().What.rfind("status tally: ", 0), 0u);
  EXPECT_NE(shown.front().What.find(" 1 s"), std::string::npos) << shown.front().What;
  for (std::size_t i = 1; i < shown.size(); ++i) {
    EXPECT_GE(shown[i].At - shown[i - 1].At, WalkProgress::kRedrawPeriod) << shown[i].What;
    EXPECT_NE(shown[i].What, shown[i - 1].What);
  }
  EXPECT_EQ(volume.fake.StatusWidthAsked(), 1);
  ExpectErasedBeforeTheLast(volume.fake, kReport);
}

// The counts shown are the walk's own sums as they grow: never more than
// the report's, and rising.
TEST(WalkProgress, ShowsTheWalksOwnSums) {
  SlowVolume volume(100000);
  volume.Tally("tally.exe C:\\t");
  std::int64_t before = 0;
  for (const Event& event : volume.Statuses()) {
    const std::int64_t count = ShownFiles(event);
    EXPECT_GT(count, before) << event.What;
    EXPECT_LE(count, kDirectories * kFilesEach);
    before = count;
  }
}

TEST(WalkProgress, NothingOnARunShorterThanASecondOrWithoutATerminalOrTurnedOff) {
  struct Case {
    const char* what;
    std::uint64_t step;
    std::size_t width;
    const char* setting;
    int widthAsked;
  };
  const Case cases[] = {
      {"shorter than a second", 20000, 80, "", 0},
      {"no terminal", 100000, 0, "", 1},
      {"TALLY_PROGRESS=0", 100000, 80, "0", 0},
      {"TALLY_PROGRESS=\" 0 \"", 100000, 80, " 0\t", 0},
  };
  for (const Case& c : cases) {
    SlowVolume volume(c.step, c.width);
    volume.fake.MutableConventions().ProgressSetting = c.setting;
    EXPECT_EQ(volume.Tally("tally.exe C:\\t"), 0) << c.what;
    ASSERT_EQ(volume.fake.Terminal().size(), 1u) << c.what;
    EXPECT_EQ(volume.fake.Terminal().back().What, kReport) << c.what;
    EXPECT_EQ(volume.fake.StatusWidthAsked(), c.widthAsked) << c.what;
  }
}

// One column short of the width, so that the cursor never wraps.
TEST(WalkProgress, IsCutToTheTerminalsWidth) {
  SlowVolume volume(100000, 20);
  volume.Tally("tally.exe C:\\t");
  const std::vector<Event> shown = volume.Statuses();
  ASSERT_FALSE(shown.empty());
  for (const Event& event : shown) {
    EXPECT_EQ(event.What.size(), std::string("status ").size() + 19) << event.What;
    EXPECT_EQ(event.What.rfind("status tally: ", 0), 0u) << event.What;
  }
  ExpectErasedBeforeTheLast(volume.fake, kReport);
}

TEST(WalkProgress, IsErasedBeforeAnErrorLine) {
  SlowVolume volume(100000);
  volume.fake.AddFile("C:\\t\\huge", kLargestReportedAmount + 1);
  EXPECT_EQ(volume.Tally("tally.exe C:\\t"), 1);
  ASSERT_FALSE(volume.Statuses().empty());
  const std::string& last = volume.fake.Terminal().back().What;
  EXPECT_EQ(last.rfind("out tally: invalid floating point operation: ", 0), 0u) << last;
  ExpectErasedBeforeTheLast(volume.fake, last);
}

// A response file's line number, and the sums of the lines measured before
// it added to the walk's.
TEST(WalkProgress, NamesTheResponseFileLineAndAddsTheLinesBefore) {
  SlowVolume volume(100000);
  volume.fake.AddInputFile("C:\\list.txt", "C:\\t\r\nC:\\t\r\n");
  EXPECT_EQ(volume.Tally("tally.exe @C:\\list.txt"), 0);
  // The first of line 2 may come before its walk publishes: the lines
  // before alone, then more.
  std::int64_t mostInLine2 = 0;
  for (const Event& event : volume.Statuses()) {
    if (event.What.find("(line 2)") == std::string::npos)
      continue;
    EXPECT_GE(ShownFiles(event), kDirectories * kFilesEach) << event.What;
    mostInLine2 = std::max(mostInLine2, ShownFiles(event));
  }
  EXPECT_GT(mostInLine2, kDirectories * kFilesEach);
  ExpectErasedBeforeTheLast(volume.fake,
                            "out 8000 files 32,768,000 bytes used (8,000,000 bytes total)");
}

// Lines that give a walker no entry to publish at (directories that cannot
// be listed, each after a long wait): the checks after the calls that meet
// no entry see the second pass as soon as the call that passed it returns.
TEST(WalkProgress, IsSeenBetweenLinesThatNeverPublish) {
  SlowVolume volume(300000);
  volume.fake.FailCalls(FakePlatform::Call::OpenListing);
  std::string list;
  for (int d = 0; d < 5; ++d)
    list += "C:\\t\\d" + std::to_string(d) + "\r\n";
  volume.fake.AddInputFile("C:\\list.txt", list);
  EXPECT_EQ(volume.Tally("tally.exe @C:\\list.txt"), 0);
  const std::vector<Event> shown = volume.Statuses();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().At, 1200000u);
  EXPECT_EQ(shown.front().What, "status tally: 0 files, 0 bytes so far, 1 s (line 4)");
  ExpectErasedBeforeTheLast(volume.fake, "out 0 files 0 bytes used (0 bytes total)");
}

// Walkers on several threads each publish to a slot of their own, and the
// line adds them up; the schedule runs them without threads.
TEST(WalkProgress, AddsTheSlotsOfEveryWalker) {
  SlowVolume volume(50000);
  WalkProgress progress(volume.fake, ProgressShown::AtTerminal, FormatStatusLine,
                        StatusDrawing::Inline);
  WalkSettings settings;
  settings.MostThreads = 4;
  settings.EntriesBeforeThreads = 0;
  std::size_t turn = 0;
  settings.Schedule = [&turn](std::size_t choices) { return turn++ % choices; };
  settings.Progress = &progress;
  TUsageRecord record;
  MeasurePath(volume.fake, "C:\\t", record, settings);
  progress.Finish();
  EXPECT_EQ(record.FileCount, kDirectories * kFilesEach);
  EXPECT_GT(volume.fake.StacksMade(), 1);
  const std::vector<Event> shown = volume.Statuses();
  ASSERT_FALSE(shown.empty());
  // Near the end, more than half the tree: no one walker of the four, each
  // taking turns, has walked that much alone.
  EXPECT_GT(ShownFiles(shown.back()), kDirectories * kFilesEach / 2) << shown.back().What;
  EXPECT_EQ(volume.fake.Terminal().back().What, "erase");
}

// The line drawn by a thread of its own: the walker that sees the second
// draws the first line itself, and the end stops the thread and erases it.
TEST(WalkProgress, OnItsOwnThreadIsErasedBeforeTheReport) {
  SlowVolume volume(100000);
  EXPECT_EQ(volume.Tally("tally.exe C:\\t", StatusDrawing::OnThread), 0);
  ASSERT_FALSE(volume.Statuses().empty());
  EXPECT_GE(volume.Statuses().front().At, kSecond);
  ExpectErasedBeforeTheLast(volume.fake, kReport);
}

// A share that answers in 60 ms a call: C:\s with `directories` of one file
// each, far fewer entries than a publish's 256, so only the time can make
// the walker publish.
struct SlowShare {
  explicit SlowShare(int directories) {
    fake.SetAllocationUnit("C:", 512, 8);
    for (int d = 0; d < directories; ++d)
      fake.AddFile("C:\\s\\d" + std::to_string(d) + "\\f", 1000);
    fake.SetStatusTerminal(80);
    fake.OnOpenListing([this](const std::string& path) {
      fake.AdvanceClock(60000);
      if (onOpen)
        onOpen(path);
    });
  }
  std::function<void(const std::string&)> onOpen;
  FakePlatform fake;
};

// The seconds of a status line.
std::uint64_t ShownSeconds(const Event& event) {
  const std::size_t end = event.What.rfind(" s");
  const std::size_t from = event.What.rfind(' ', end - 1) + 1;
  return std::stoull(event.What.substr(from, end - from));
}

// With one thread the walk draws between its calls, by the time as well as
// by the entries: the line shows at the second and its seconds go on.
TEST(WalkProgress, OnASlowShareShowsAtTheSecondAndKeepsTimeWhereTheWalkDraws) {
  SlowShare share(60); // 61 calls: 3.66 s, 120 entries
  share.fake.MutableConventions().ThreadsSetting = "1";
  share.fake.SetCommandLine("tally.exe C:\\s");
  EXPECT_EQ(RunTally(share.fake, StatusDrawing::OnThread), 0);
  std::vector<std::uint64_t> seconds;
  std::uint64_t firstAt = 0;
  for (const Event& event : share.fake.Terminal()) {
    if (event.What.rfind("status ", 0) != 0)
      continue;
    if (seconds.empty())
      firstAt = event.At;
    if (seconds.empty() || seconds.back() != ShownSeconds(event))
      seconds.push_back(ShownSeconds(event));
  }
  EXPECT_GE(firstAt, kSecond);
  EXPECT_LE(firstAt, kSecond + WalkProgress::kPublishPeriod + 60000);
  EXPECT_EQ(seconds, (std::vector<std::uint64_t>{1, 2, 3}));
  ExpectErasedBeforeTheLast(share.fake, "out 60 files 245,760 bytes used (60,000 bytes total)");
}

// Waits (at most 5 s) until the terminal has shown a status line holding
// `part`, drawn by the status thread while the caller waits in a call.
bool WaitForStatus(FakePlatform& fake, const std::string& part) {
  WorkLock pause;
  Locked held(pause);
  for (int i = 0; i < 1000; ++i) {
    for (const Event& event : fake.TerminalNow())
      if (event.What.rfind("status ", 0) == 0 && event.What.find(part) != std::string::npos)
        return true;
    pause.WaitFor(5000);
  }
  return false;
}

// The status thread goes on redrawing the seconds while the walk waits in
// one call for as long as it takes.
TEST(WalkProgress, OnItsOwnThreadKeepsTimeWhileTheWalkWaitsInOneCall) {
  SlowShare share(30); // the last opened at 1.8 s
  std::vector<bool> drawnWhileWaiting;
  share.onOpen = [&](const std::string& path) {
    if (path.find("d29") == std::string::npos)
      return;
    ASSERT_TRUE(WaitForStatus(share.fake, " 1 s")) << "shown at the second";
    for (const char* seconds : {" 2 s", " 3 s", " 4 s"}) {
      share.fake.AdvanceClock(kSecond);
      drawnWhileWaiting.push_back(WaitForStatus(share.fake, seconds));
    }
  };
  WalkProgress progress(share.fake, ProgressShown::AtTerminal, FormatStatusLine,
                        StatusDrawing::OnThread);
  WalkSettings settings;
  settings.Progress = &progress;
  TUsageRecord record;
  MeasurePath(share.fake, "C:\\s", record, settings);
  progress.Finish();
  EXPECT_EQ(record.FileCount, 30);
  EXPECT_EQ(drawnWhileWaiting, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(share.fake.Terminal().back().What, "erase");
}

// Drawn only while the run is the terminal's foreground job: a line left
// behind is forgotten, not erased (the terminal is another job's), and
// drawn again once the run is brought back.
TEST(WalkProgress, DrawsOnlyInTheForeground) {
  struct Case {
    const char* what;
    std::uint64_t backgroundFrom, backgroundUntil; // on the clock; the run lasts 4.1 s
    const char* before;                            // what comes before the report line
  };
  const Case cases[] = {
      {"started in the background", 0, 9 * kSecond, nullptr},
      {"sent there and brought back", 2 * kSecond, 3 * kSecond, "erase"},
      {"sent there for good", 2 * kSecond, 9 * kSecond, "forget"},
  };
  for (const Case& c : cases) {
    SlowVolume volume(100000);
    volume.fake.OnOpenListing([&](const std::string&) {
      volume.fake.AdvanceClock(100000);
      const std::uint64_t now = volume.fake.MonotonicMicroseconds();
      volume.fake.SetForeground(now < c.backgroundFrom || now >= c.backgroundUntil);
    });
    volume.fake.SetForeground(c.backgroundFrom > 0);
    EXPECT_EQ(volume.Tally("tally.exe C:\\t"), 0) << c.what;
    const std::vector<Event>& events = volume.fake.Terminal();
    int forgotten = 0;
    bool drawnAfter = false;
    for (const Event& event : events) {
      const bool background = event.At >= c.backgroundFrom && event.At < c.backgroundUntil;
      if (event.What.rfind("status ", 0) == 0) {
        EXPECT_FALSE(background) << c.what << ": " << event.What << " at " << event.At;
        drawnAfter = drawnAfter || event.At >= c.backgroundUntil;
      }
      forgotten += event.What == "forget";
    }
    EXPECT_EQ(events.back().What, kReport) << c.what;
    if (c.before == nullptr) {
      EXPECT_EQ(events.size(), 1u) << c.what;
      continue;
    }
    EXPECT_EQ(forgotten, 1) << c.what;
    EXPECT_EQ(events[events.size() - 2].What, c.before) << c.what;
    EXPECT_EQ(drawnAfter, c.backgroundUntil < 4 * kSecond) << c.what;
  }
}

// A terminal resized while the line is shown: the line follows its width.
TEST(WalkProgress, FollowsTheTerminalsWidth) {
  SlowVolume volume(100000);
  volume.fake.OnOpenListing([&](const std::string&) {
    volume.fake.AdvanceClock(100000);
    if (volume.fake.MonotonicMicroseconds() >= 2 * kSecond)
      volume.fake.SetStatusTerminal(20);
  });
  volume.Tally("tally.exe C:\\t");
  bool narrowed = false;
  for (const Event& event : volume.Statuses()) {
    const std::size_t columns = event.What.size() - std::string("status ").size();
    EXPECT_EQ(columns > 19, event.At < 2 * kSecond) << event.What;
    narrowed = narrowed || columns == 19;
  }
  EXPECT_TRUE(narrowed);
  EXPECT_EQ(volume.fake.StatusWidthAsked(), 1);
}

} // namespace
} // namespace tally
