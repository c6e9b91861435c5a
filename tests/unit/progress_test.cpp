// progress_test.cpp: the status line of long runs, on the fake's terminal
// and clock: when it appears, how often it changes, how wide it is, and that
// it is gone before anything else is written.
#include "measure/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/report.h"
#include "driver/run.h"
#include "measure/measure_path.h"
#include "platform/fake/fake.h"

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
  bool sawSecondLine = false;
  for (const Event& event : volume.Statuses()) {
    if (event.What.find("(line 2)") == std::string::npos)
      continue;
    sawSecondLine = true;
    EXPECT_GT(ShownFiles(event), kDirectories * kFilesEach) << event.What;
  }
  EXPECT_TRUE(sawSecondLine);
  ExpectErasedBeforeTheLast(volume.fake,
                            "out 8000 files 32,768,000 bytes used (8,000,000 bytes total)");
}

// Lines too small for a walker ever to publish: the driver's own check
// between lines sees the second pass.
TEST(WalkProgress, IsSeenBetweenLinesThatNeverPublish) {
  SlowVolume volume(300000);
  std::string list;
  for (int d = 0; d < 5; ++d)
    list += "C:\\t\\d" + std::to_string(d) + "\r\n";
  volume.fake.AddInputFile("C:\\list.txt", list);
  EXPECT_EQ(volume.Tally("tally.exe @C:\\list.txt"), 0);
  const std::vector<Event> shown = volume.Statuses();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front().What, "status tally: 400 files, 1,638,400 bytes so far, 1 s (line 5)");
  ExpectErasedBeforeTheLast(volume.fake,
                            "out 500 files 2,048,000 bytes used (500,000 bytes total)");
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

} // namespace
} // namespace tally
