// response_file_test.cpp: the response-file format and its measuring loop.
#include "driver/response_file.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/fake/fake.h"
#include "random_schedule.h"

namespace tally {
namespace {

using Call = FakePlatform::Call;
using Lines = std::vector<std::string>;

Lines ReadAll(FakePlatform& fake, const std::string& contents) {
  fake.AddInputFile("C:\\list.txt", contents);
  ResponseReader reader(fake, fake.OpenInput("C:\\list.txt"));
  Lines lines;
  std::string line = "stale";
  while (ReadResponseLine(reader, line))
    lines.push_back(line);
  return lines;
}

// `text` as a UTF-16LE file that begins with its byte-order mark.
std::string Utf16File(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

struct FormatCase {
  std::string contents;
  Lines lines;
};

// CR, LF and CR LF each end a line in both styles; no Windows name can hold
// an LF, so a list written with LF ends names the same paths there too.
TEST(ReadResponseLine, SplitsAtCrAtLfAndAtCrLfInBothStyles) {
  const std::string bom = "\xEF\xBB\xBF";
  const FormatCase cases[] = {
      {"", {}},
      {"\x1A", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"\r\n\r\n", {"", ""}},
      {"\n\n", {"", ""}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\r\n\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\nb\nc\rd\n\r\ne", {"a", "b", "c", "d", "", "e"}},
      {"one\x1Atwo\r\nthree", {"one"}},
      {"one\n\x1A\nlost", {"one"}},
      {"one\r\n\x1A\r\nlost", {"one"}},
      {" spaced \t\r\n", {" spaced \t"}},
      {"@nested\n\"q\"", {"@nested", "\"q\""}},
      {std::string("z\0ero\r\n", 7), {std::string("z\0ero", 5)}},
      // A file that begins with a mark: the mark is dropped, the rules hold
      // on characters, and the lines are UTF-8.
      {bom + "C:\\x\r\nb", {"C:\\x", "b"}},
      {bom, {}},
      {bom + bom + "a", {bom + "a"}},
      {bom + "\x1A\r\nlost", {}},
      {Utf16File(u"a\r\nb\r\n"), {"a", "b"}},
      {Utf16File(u"a\nb"), {"a", "b"}},
      {Utf16File(u"a\rb\r"), {"a", "b"}},
      {Utf16File(u"a\r\rb\r\n\nc\n\r"), {"a", "", "b", "", "c", ""}},
      {Utf16File(u"one\x1Atwo\r\nthree"), {"one"}},
      {Utf16File(u"\x1A"), {}},
      {Utf16File(u""), {}},
      {Utf16File(std::u16string_view(u"z\0ero\r\n", 7)), {std::string("z\0ero", 5)}},
      {Utf16File(u" spaced \t\r\n@x"), {" spaced \t", "@x"}},
      {Utf16File(u"C:\\日本\\café\r\n\U0001F600"),
       {"C:\\\xE6\x97\xA5\xE6\x9C\xAC\\caf\xC3\xA9", "\xF0\x9F\x98\x80"}},
      // A file's odd last byte is half a character: it is dropped.
      {Utf16File(u"ab") + "c", {"ab"}},
      {Utf16File(u"a\r") + "\n", {"a"}},
      {Utf16File(u"") + "x", {}},
      // Only a mark at the very beginning counts, and only these two.
      {"x" + Utf16File(u"a"), {"x" + Utf16File(u"a")}},
      {"\xEF\xBB", {"\xEF\xBB"}},
      {"\xEF\xBBx\r\ny", {"\xEF\xBBx", "y"}},
      {"\xEF\x1Alost", {"\xEF"}},
      {"\xFF\r\n", {"\xFF"}},
      {"\xFE\xFFz\r\nb", {"\xFE\xFFz", "b"}},
  };
  for (const FormatCase& c : cases) {
    FakePlatform windows;
    EXPECT_EQ(ReadAll(windows, c.contents), c.lines) << testing::PrintToString(c.contents);
    FakePlatform posix(FakePlatform::Style::Posix);
    EXPECT_EQ(ReadAll(posix, c.contents), c.lines) << testing::PrintToString(c.contents);
  }
}

// A lone surrogate: Windows names may hold one, so it passes in the form
// UTF-8 gives any code point; a POSIX name cannot, so the line names nothing.
TEST(ReadResponseLine, LoneSurrogatePassesOnWindowsAndNamesNothingOnPosix) {
  struct Case {
    std::u16string_view text;
    Lines windows;
    Lines posix;
  };
  const Case cases[] = {
      {u"a\xD800z", {"a\xED\xA0\x80z"}, {std::string("a\0z", 3)}},
      {u"\xDFFF\r\nc", {"\xED\xBF\xBF", "c"}, {std::string(1, '\0'), "c"}},
      {u"a\xD83D\r\n", {"a\xED\xA0\xBD"}, {std::string("a\0", 2)}},
      {u"\xDE00\xD83D", {"\xED\xB8\x80\xED\xA0\xBD"}, {std::string(2, '\0')}},
  };
  for (const Case& c : cases) {
    FakePlatform windows;
    EXPECT_EQ(ReadAll(windows, Utf16File(c.text)), c.windows);
    FakePlatform posix(FakePlatform::Style::Posix);
    EXPECT_EQ(ReadAll(posix, Utf16File(c.text)), c.posix);
  }
}

TEST(ReadResponseLine, LongLinesAreReadWholeAcrossBuffers) {
  const std::string longLine(5000, 'p');
  for (const std::size_t readSize : {1u, 2u, 127u, 128u, 4096u}) {
    FakePlatform fake;
    fake.MutableConventions().ResponseReadSize = readSize;
    EXPECT_EQ(ReadAll(fake, longLine + "\r\n" + longLine + "\nshort\r"),
              (Lines{longLine, longLine, "short"}))
        << readSize;
    // Marks, characters and surrogate pairs split between reads.
    const std::u16string wide(2500, u'\x65E5');
    const std::string utf8 = [] {
      std::string bytes;
      for (int i = 0; i < 2500; ++i)
        bytes += "\xE6\x97\xA5";
      return bytes;
    }();
    EXPECT_EQ(ReadAll(fake, Utf16File(wide + u"\r\n\U0001F600\r\n" + wide)),
              (Lines{utf8, "\xF0\x9F\x98\x80", utf8}))
        << readSize;
    EXPECT_EQ(ReadAll(fake, "\xEF\xBB\xBF" + longLine + "\r\nshort"), (Lines{longLine, "short"}))
        << readSize;
  }
  // A CR at the end of one buffer and its LF at the start of the next are
  // still one terminator.
  FakePlatform split;
  split.MutableConventions().ResponseReadSize = 2;
  EXPECT_EQ(ReadAll(split, "a\r\nb"), (Lines{"a", "b"}));
}

TEST(ReadResponseLine, NothingPastTheEndOfFileMarkIsRead) {
  FakePlatform fake;
  fake.MutableConventions().ResponseReadSize = 4;
  EXPECT_EQ(ReadAll(fake, "abc\x1A" + std::string(100, 'x')), Lines{"abc"});
  EXPECT_EQ(fake.BytesRead(), 4u);
  FakePlatform wide;
  wide.MutableConventions().ResponseReadSize = 4;
  EXPECT_EQ(ReadAll(wide, Utf16File(u"ab\x1A") + std::string(100, 'x')), Lines{"ab"});
  EXPECT_EQ(wide.BytesRead(), 8u);
}

class MeasureResponseFileTest : public ::testing::Test {
protected:
  MeasureResponseFileTest() {
    fake.SetAllocationUnit("C:", 512, 8);
    fake.SetAllocationUnit("D:", 512, 1);
    fake.AddFile("C:\\d\\f1", 10);
    fake.AddFile("C:\\d\\f2", 5000);
    fake.AddFile("D:\\g", 10);
  }
  TUsageRecord Run(const std::string& contents) {
    fake.AddInputFile("C:\\list.txt", contents);
    TUsageRecord totals;
    EXPECT_EQ(MeasureResponseFile(fake, "C:\\list.txt", totals), ResponseOutcome::Measured);
    EXPECT_FALSE(fake.InputOpen());
    return totals;
  }
  FakePlatform fake;
};

TEST_F(MeasureResponseFileTest, AddsEveryLineWithItsOwnClusterSize) {
  const TUsageRecord totals = Run("C:\\d\r\nD:\\g\r\nC:\\missing\r\n\r\nC:\\d\\f1");
  EXPECT_EQ(totals.FileCount, 4); // f1 f2 g, and f1 again
  EXPECT_EQ(totals.TotalBytes, 10 + 5000 + 10 + 10);
  EXPECT_EQ(totals.UsedBytes, 4096 + 8192 + 512 + 4096);
  // Each drive part is asked once; the empty line's "" (and its root form)
  // does not answer, so it is not kept.
  EXPECT_EQ(fake.VolumeQueries(), (std::vector<std::string>{"C:", "D:", "", "\\"}));
}

TEST_F(MeasureResponseFileTest, ListingItselfCountsItselfAsAFile) {
  const TUsageRecord totals = Run("C:\\list.txt");
  EXPECT_EQ(totals.FileCount, 1);
  EXPECT_EQ(totals.TotalBytes, 11);
}

// The lines of a file with a mark reach the system with every character
// they hold: a UTF-16 or UTF-8 list names what code-page bytes cannot.
TEST_F(MeasureResponseFileTest, ListWithAMarkNamesWhatTheCodePageLacks) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string japan = "C:\\\xE6\x97\xA5\xE6\x9C\xAC"; // C:\日本
  fake.AddFile(japan + "\\f", 7);
  fake.AddFile(japan + "\\sub\\g", 9);
  fake.MarkOutsideCodePage(japan);
  struct Case {
    std::string contents;
    std::int32_t files;
  };
  const Case cases[] = {
      {japan + "\r\n" + japan + "\\f", 0}, // code-page bytes: as they always were
      {bom + japan + "\r\n" + japan + "\\f", 3},
      {Utf16File(u"C:\\日本\r\nC:\\日本\\f"), 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.contents).FileCount, c.files) << testing::PrintToString(c.contents);
    EXPECT_EQ(fake.CurrentPathText(), PathText::CodePage);
  }
  // A lone surrogate is part of a Windows name; no bytes that are not UTF-8
  // name anything.
  fake.AddFile("C:\\a\xED\xA0\x80", 5);
  EXPECT_EQ(Run(Utf16File(u"C:\\a\xD800")).FileCount, 1);
  EXPECT_EQ(Run(bom + "C:\\a\xED\xA0\x80").FileCount, 1);
  fake.AddFile("C:\\b\xFF", 5);
  EXPECT_EQ(Run("C:\\b\xFF").FileCount, 1);
  EXPECT_EQ(Run(bom + "C:\\b\xFF").FileCount, 0);
}

// UTF-8 has no lead bytes: the code page's do not make its last backslash
// the second byte of a character (ぁ is E3 81 81, all lead bytes in 932).
TEST_F(MeasureResponseFileTest, UtfPathsAreNotSplitByTheCodePagesLeadBytes) {
  fake.MutableConventions().LeadBytes[0x81] = fake.MutableConventions().LeadBytes[0xE3] = true;
  fake.AddFile("C:\\\xE3\x81\x81\\f", 7);
  fake.MarkOutsideCodePage("C:\\\xE3\x81\x81");
  EXPECT_EQ(Run(Utf16File(u"C:\\ぁ\\")).FileCount, 1);
  EXPECT_EQ(fake.SystemListingPaths(), std::vector<std::string>{"\\\\?\\C:\\\xE3\x81\x81\\"});
  EXPECT_TRUE(fake.Conventions().LeadBytes[0x81]) << "the code page's again after the list";
}

TEST(MeasureResponseFilePosix, ListWithAMarkGivesUtf8Names) {
  FakePlatform fake(FakePlatform::Style::Posix);
  fake.AddFile("/\xE6\x97\xA5\xE6\x9C\xAC/f", 7);
  fake.AddFile("/a\xED\xA0\x80", 5); // bytes no UTF-16 line can become
  fake.AddInputFile("/list", Utf16File(u"/日本/f\n/a\xD800\n/日本\r\n"));
  TUsageRecord totals;
  EXPECT_EQ(MeasureResponseFile(fake, "/list", totals), ResponseOutcome::Measured);
  EXPECT_EQ(totals.FileCount, 2);
  EXPECT_EQ(totals.TotalBytes, 14);
}

TEST_F(MeasureResponseFileTest, AnythingButAPlainFileIsNotFound) {
  TUsageRecord totals;
  EXPECT_EQ(MeasureResponseFile(fake, "C:\\none.txt", totals), ResponseOutcome::NotFound);
  EXPECT_EQ(MeasureResponseFile(fake, "C:\\d", totals), ResponseOutcome::NotFound);
  EXPECT_EQ(fake.CallCount(Call::OpenInput), 0);
}

TEST_F(MeasureResponseFileTest, InputErrorsEndTheRun) {
  struct Case {
    Call call;
    long code;
  };
  for (const Case c :
       {Case{Call::OpenInput, 5}, Case{Call::ReadInput, 23}, Case{Call::CloseInput, 6}}) {
    FakePlatform faulty;
    faulty.AddFile("C:\\d\\f1", 10);
    faulty.AddInputFile("C:\\list.txt", "C:\\d\\f1\r\n");
    faulty.FailCalls(c.call);
    TUsageRecord totals;
    try {
      MeasureResponseFile(faulty, "C:\\list.txt", totals);
      ADD_FAILURE() << "no error";
    } catch (const IoError& error) {
      EXPECT_EQ(error.Code(), c.code);
    }
  }
}

TEST_F(MeasureResponseFileTest, FailedReadStillClosesTheInputAndKeepsItsError) {
  for (const bool closeFails : {false, true}) {
    FakePlatform faulty;
    faulty.MutableConventions().ResponseReadSize = 4;
    faulty.AddInputFile("C:\\list.txt", "C:\\d\\f1\r\nC:\\d\\f2\r\n");
    faulty.FailNthCall(Call::ReadInput, 3); // part-way through the second line
    if (closeFails)
      faulty.FailCalls(Call::CloseInput);
    TUsageRecord totals;
    try {
      MeasureResponseFile(faulty, "C:\\list.txt", totals);
      ADD_FAILURE() << "no error";
    } catch (const IoError& error) {
      EXPECT_EQ(error.Code(), 23) << "the read's error, not the close's";
    }
    EXPECT_FALSE(faulty.InputOpen());
    EXPECT_EQ(faulty.CallCount(Call::CloseInput), 1);
  }
}

// Each volume is asked once per run, by the first line on it; one that does
// not answer is asked again by the next line on it. Windows knows a volume
// by its drive part, POSIX by the device that the path's test finds.
TEST(MeasureResponseFileVolumes, ClusterSizeIsAskedOncePerVolume) {
  struct Case {
    FakePlatform::Style style;
    std::string contents;
    bool failFirst; // the first query of all fails
    std::vector<std::string> queries;
    std::int64_t used;
  };
  const auto W = FakePlatform::Style::Windows;
  const auto P = FakePlatform::Style::Posix;
  const std::string windowsList =
      "C:\\d\\f\r\nD:\\g\r\nC:\\d\r\n\\\\srv\\s\\h\r\nD:\\g\r\nC:\\none";
  const std::string posixList = "/d/f\n/g\n/d\n/none\n/g\n";
  const std::int64_t windowsUsed = 4096 + 512 + 4096 + 1024 + 512;
  const Case cases[] = {
      {W, windowsList, false, {"C:", "D:", "\\\\srv\\s"}, windowsUsed},
      // C: does not answer at first (nor does its root form): the next C:
      // line asks again.
      {W, windowsList, true, {"C:", "C:\\", "D:", "C:", "\\\\srv\\s"}, windowsUsed},
      {P, posixList, false, {"/d/f"}, 4 * 2048},
      // The first line rounds with the fallback, 4096.
      {P, posixList, true, {"/d/f", "/g"}, 4096 + 3 * 2048},
  };
  for (const Case& c : cases) {
    for (const bool inFlight : {false, true}) {
      FakePlatform fake(c.style);
      const bool windows = c.style == W;
      if (windows) {
        fake.SetAllocationUnit("C:", 512, 8);
        fake.SetAllocationUnit("D:", 512, 1);
        fake.SetAllocationUnit("\\\\srv\\s", 1024, 1);
        fake.AddFile("C:\\d\\f", 10);
        fake.AddFile("D:\\g", 10);
        fake.AddFile("\\\\srv\\s\\h", 10);
      } else {
        fake.SetAllocationUnit("/d/f", 2048, 1);
        fake.SetAllocationUnit("/g", 2048, 1);
        fake.AddFile("/d/f", 10);
        fake.AddFile("/g", 10);
      }
      if (c.failFirst)
        fake.FailNthCall(Call::QueryAllocationUnit, 1);
      const std::string list = windows ? "C:\\list" : "/list";
      fake.AddInputFile(list, c.contents);
      WalkSettings settings;
      std::mt19937 order(5);
      if (inFlight) {
        settings.MostThreads = 3;
        settings.EntriesBeforeThreads = 0;
        settings.Schedule = [&order](std::size_t choices) { return order() % choices; };
      }
      TUsageRecord totals;
      ASSERT_EQ(MeasureResponseFile(fake, list, totals, settings), ResponseOutcome::Measured);
      const std::string what = testing::PrintToString(c.contents) + (inFlight ? " in flight" : "");
      EXPECT_EQ(fake.VolumeQueries(), c.queries) << what;
      EXPECT_EQ(totals.UsedBytes, c.used) << what;
    }
  }
}

// A list that gives walkers much to share, in either style: trees on two
// volumes (Windows; POSIX has one), a subtree of one, plain files, a line
// listed twice and lines that name nothing. In file order every listing of
// the first tree opens before any of the second.
struct ListedTrees {
  explicit ListedTrees(FakePlatform::Style style) : fake(style) {
    const bool windows = style == FakePlatform::Style::Windows;
    const std::string s = windows ? "\\" : "/";
    first = windows ? "C:\\t" : "/t";
    second = windows ? "D:\\u" : "/u";
    if (windows) {
      fake.SetAllocationUnit("C:", 512, 8);
      fake.SetAllocationUnit("D:", 512, 1);
    }
    std::mt19937 random(3);
    for (const std::string& root : {first, second}) {
      for (int d = 0; d < 6; ++d) {
        const std::string dir = root + s + "d" + std::to_string(d);
        fake.AddFile(dir + s + "file", d * 1000 + 1);
        for (int e = 0; e < 1 + static_cast<int>(random() % 3); ++e)
          for (int f = 0; f < static_cast<int>(random() % 5); ++f)
            fake.AddFile(dir + s + "e" + std::to_string(e) + s + "f" + std::to_string(f),
                         static_cast<std::int64_t>(random() % 9000));
      }
    }
    const std::string eol = windows ? "\r\n" : "\n";
    const std::string lines[] = {first,
                                 first + s + "d1" + s + "file",
                                 first + s + "d3",
                                 (windows ? "C:" : "") + s + "missing",
                                 "",
                                 second,
                                 second + s + "d2",
                                 first + s + std::string("d\0", 2) + "1",
                                 second + s + "d0" + s + "file",
                                 first + s + "d1" + s + "file"};
    for (const std::string& line : lines)
      contents += line + eol;
    list = windows ? "C:\\list.txt" : "/list.txt";
    fake.AddInputFile(list, contents);
  }
  TUsageRecord Run(const WalkSettings& settings) {
    TUsageRecord totals;
    EXPECT_EQ(MeasureResponseFile(fake, list, totals, settings), ResponseOutcome::Measured);
    EXPECT_FALSE(fake.InputOpen());
    EXPECT_EQ(fake.OpenListingCount(), 0) << "every listing is closed";
    return totals;
  }

  FakePlatform fake;
  std::string first, second, list, contents;
};

void ExpectSameRecord(const TUsageRecord& got, const TUsageRecord& expected,
                      const std::string& what) {
  EXPECT_EQ(got.FileCount, expected.FileCount) << what;
  EXPECT_EQ(got.TotalBytes, expected.TotalBytes) << what;
  EXPECT_EQ(got.UsedBytes, expected.UsedBytes) << what;
}

// Lines measured at once, their trees shared between walkers, in orders a
// schedule picks: the one-at-a-time line every time, each tree rounded with
// its own volume's cluster size.
TEST(LinesInFlight, MeasuredOutOfOrderTheyGiveTheOneAtATimeLine) {
  for (const auto style : {FakePlatform::Style::Windows, FakePlatform::Style::Posix}) {
    ListedTrees one(style);
    const TUsageRecord expected = one.Run(WalkSettings());
    ASSERT_GT(expected.FileCount, 40);
    int outOfOrder = 0;
    for (int seed = 1; seed <= 30; ++seed) {
      std::mt19937 order(static_cast<unsigned>(seed));
      ListedTrees many(style);
      // Out of file order: a listing of the second tree opens before the
      // first tree's last.
      bool secondOpened = false;
      bool firstAfterSecond = false;
      many.fake.OnOpenListing([&](const std::string& path) {
        secondOpened = secondOpened || path.rfind(many.second, 0) == 0;
        firstAfterSecond = firstAfterSecond || (secondOpened && path.rfind(many.first, 0) == 0);
      });
      const unsigned threads = 2 + static_cast<unsigned>(seed % 5);
      const std::string what = "seed " + std::to_string(seed);
      ExpectSameRecord(many.Run(RandomlyScheduled(threads, &order)), expected, what);
      EXPECT_EQ(many.fake.StacksMade(), static_cast<int>(threads)) << what;
      outOfOrder += firstAfterSecond ? 1 : 0;
    }
    EXPECT_GT(outOfOrder, 0) << "no schedule measured the lines out of order";
  }
}

TEST(LinesInFlight, RealThreadsGiveTheOneAtATimeLine) {
  for (const auto style : {FakePlatform::Style::Windows, FakePlatform::Style::Posix}) {
    ListedTrees one(style);
    const TUsageRecord expected = one.Run(WalkSettings());
    for (const unsigned threads : {2u, 8u, 0u}) {
      ListedTrees many(style);
      WalkSettings settings;
      settings.MostThreads = threads;
      settings.EntriesBeforeThreads = 0;
      ExpectSameRecord(many.Run(settings), expected, std::to_string(threads) + " threads");
    }
  }
}

// A read that fails part-way, with lines of trees in flight on other
// walkers: the run ends with the read's error, the walkers' sums are
// dropped, and the list and every listing are closed.
TEST(LinesInFlight, ReadErrorPartWayDropsTheLinesInFlight) {
  for (const auto style : {FakePlatform::Style::Windows, FakePlatform::Style::Posix}) {
    for (const int failing : {2, 5, 12}) {
      for (int run = 0; run < 6; ++run) {
        std::mt19937 order(static_cast<unsigned>(run));
        ListedTrees listed(style);
        listed.fake.MutableConventions().ResponseReadSize = 4;
        listed.fake.FailNthCall(Call::ReadInput, failing);
        WalkSettings settings = RandomlyScheduled(4, &order);
        if (run == 5)
          settings.Schedule = nullptr; // on threads
        const std::string what = "read " + std::to_string(failing) + ", run " + std::to_string(run);
        TUsageRecord totals;
        try {
          MeasureResponseFile(listed.fake, listed.list, totals, settings);
          ADD_FAILURE() << "no error, " << what;
        } catch (const IoError& error) {
          EXPECT_EQ(error.Code(), 23) << what;
        }
        EXPECT_EQ(totals.FileCount, 0) << what;
        EXPECT_EQ(totals.TotalBytes, 0) << what;
        EXPECT_FALSE(listed.fake.InputOpen()) << what;
        EXPECT_EQ(listed.fake.OpenListingCount(), 0) << what;
      }
    }
  }
}

// A long list: each line is read only as a walker takes it, so the lines
// read and not yet begun are never more than one, and the listings open at
// once stay within what the walkers and their queue hold, however long the
// list is.
TEST(LinesInFlight, LongListIsReadAsItsLinesAreTaken) {
  constexpr int kLines = 3000;
  FakePlatform fake(FakePlatform::Style::Posix);
  std::string contents;
  for (int line = 0; line < kLines; ++line) {
    const std::string dir = "/l/" + std::to_string(line);
    fake.AddFile(dir + "/s/f", line);
    contents += (line % 3 == 0 ? dir + "/s/f" : dir) + "\n";
  }
  fake.AddInputFile("/list", contents);
  fake.MutableConventions().ResponseReadSize = 1;
  int topsOpened = 0;
  int mostAhead = 0;
  fake.OnOpenListing([&](const std::string& path) {
    if (std::count(path.begin(), path.end(), '/') != 3) // "/l/N/": a line's top
      return;
    ++topsOpened;
    const std::string read = contents.substr(0, fake.BytesRead());
    const int linesRead = static_cast<int>(std::count(read.begin(), read.end(), '\n'));
    const int filesRead = (linesRead + 2) / 3; // lines 0, 3, 6, ... are files
    mostAhead = std::max(mostAhead, linesRead - filesRead - topsOpened);
  });
  std::mt19937 order(9);
  TUsageRecord totals;
  ASSERT_EQ(MeasureResponseFile(fake, "/list", totals, RandomlyScheduled(3, &order)),
            ResponseOutcome::Measured);
  EXPECT_EQ(totals.FileCount, kLines);
  EXPECT_EQ(topsOpened, kLines - (kLines + 2) / 3);
  EXPECT_LE(mostAhead, 1);
  EXPECT_EQ(fake.StacksMade(), 3);
  EXPECT_LE(fake.MostOpenListings(), 16);
}

TEST_F(MeasureResponseFileTest, WildcardNameThatPassesTheTestFailsTheOpen) {
  fake.AddInputFile("C:\\list.txt", "x");
  TUsageRecord totals;
  try {
    MeasureResponseFile(fake, "C:\\li*.txt", totals);
    FAIL() << "no error";
  } catch (const IoError& error) {
    EXPECT_EQ(error.Code(), 123);
  }
}

} // namespace
} // namespace tally
