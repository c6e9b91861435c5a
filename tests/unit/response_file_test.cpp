// response_file_test.cpp: the response-file format and its measuring loop.
#include "driver/response_file.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/fake/fake.h"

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
      {bom + "C:\\x", {bom + "C:\\x"}},
      {" spaced \t\r\n", {" spaced \t"}},
      {"@nested\n\"q\"", {"@nested", "\"q\""}},
      {std::string("z\0ero\r\n", 7), {std::string("z\0ero", 5)}},
  };
  for (const FormatCase& c : cases) {
    FakePlatform windows;
    EXPECT_EQ(ReadAll(windows, c.contents), c.lines) << testing::PrintToString(c.contents);
    FakePlatform posix(FakePlatform::Style::Posix);
    EXPECT_EQ(ReadAll(posix, c.contents), c.lines) << testing::PrintToString(c.contents);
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
  // Every line asks for its cluster size, the empty and the missing ones too.
  EXPECT_EQ(fake.VolumeQueries().size(), 5u + 1u); // the empty line asks "" and its root form
}

TEST_F(MeasureResponseFileTest, ListingItselfCountsItselfAsAFile) {
  const TUsageRecord totals = Run("C:\\list.txt");
  EXPECT_EQ(totals.FileCount, 1);
  EXPECT_EQ(totals.TotalBytes, 11);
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
