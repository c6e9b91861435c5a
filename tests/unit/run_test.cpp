// run_test.cpp: whole runs on the fake platform: output bytes and exit codes.
#include "driver/run.h"

#include <gtest/gtest.h>

#include "platform/fake/fake.h"

namespace tally {
namespace {

using Call = FakePlatform::Call;

// A volume C: with clusters of 4096 bytes and a few files.
struct Machine {
  Machine() {
    fake.SetAllocationUnit("C:", 512, 8);
    // Sizes 1 and 1000 each fill one cluster, so C:\d uses 2 * 4096 = 8,192 bytes; 1234567 needs
    // 302 clusters, 1,236,992 bytes.
    fake.AddFile("C:\\d\\one", 1);
    fake.AddFile("C:\\d\\sub\\two", 1000);
    fake.AddFile("C:\\My Files\\big", 1234567);
    // The second line names a file already below the first, so it counts twice: 3 files, 12,288
    // bytes used, 1 + 1000 + 1 = 1,002 in total.
    fake.AddInputFile("C:\\list.txt", "C:\\d\r\nC:\\d\\one\r\n");
  }
  int Tally(const std::string& commandLine) {
    fake.SetCommandLine(commandLine);
    return RunTally(fake);
  }
  FakePlatform fake;
};

// GoogleTest builds a new fixture for each test, so calls set to fail in one test do not fail in
// the next.
class RunTest : public ::testing::Test, public Machine {};

TEST_F(RunTest, ReportsTheMeasuredPath) {
  struct Case {
    std::string commandLine;
    std::string output;
  };
  // An empty, absent or unknown path still gives a line of zeros and exit code 0, and only the
  // first argument is measured.
  const Case cases[] = {
      {"tally.exe", "0 files 0 bytes used (0 bytes total)\r\n"},
      {"tally.exe @", "0 files 0 bytes used (0 bytes total)\r\n"},
      {"tally.exe \"\"", "0 files 0 bytes used (0 bytes total)\r\n"},
      {"tally.exe C:\\nothing", "0 files 0 bytes used (0 bytes total)\r\n"},
      {"tally.exe --help", "0 files 0 bytes used (0 bytes total)\r\n"},
      {"tally.exe C:\\d\\one", "1 files 4,096 bytes used (1 bytes total)\r\n"},
      {"tally.exe C:\\d", "2 files 8,192 bytes used (1,001 bytes total)\r\n"},
      {"tally.exe \"C:\\My Files\" ignored",
       "1 files 1,236,992 bytes used (1,234,567 bytes total)\r\n"},
      {"tally.exe @C:\\list.txt", "3 files 12,288 bytes used (1,002 bytes total)\r\n"},
      {"tally.exe \"@C:\\list.txt\"", "3 files 12,288 bytes used (1,002 bytes total)\r\n"},
  };
  for (const Case& c : cases) {
    // A new machine per case keeps the output of earlier runs out of the comparison.
    Machine fresh;
    EXPECT_EQ(fresh.Tally(c.commandLine), 0) << c.commandLine;
    EXPECT_EQ(fresh.fake.Output(), c.output) << c.commandLine;
  }
}

TEST_F(RunTest, MissingResponseFileIsTheOnlyMessage) {
  EXPECT_EQ(Tally("tally.exe @C:\\none.txt"), 1);
  EXPECT_EQ(fake.Output(), "ResponceFile is not found\r\n");
}

TEST_F(RunTest, ErrorsEndInOneReportLineAndExitCode1) {
  // The list exists here, so the run fails in reading it, not in finding it.
  fake.FailCalls(Call::ReadInput);
  EXPECT_EQ(Tally("tally.exe @C:\\list.txt"), 1);
  EXPECT_EQ(fake.Output(), "tally: I/O error 23: Data error (cyclic redundancy check).\r\n");
}

TEST_F(RunTest, AmountBeyondTheLimitIsReportedAsAnError) {
  fake.AddFile("C:\\huge\\f", 922337203685477LL);
  // One-byte clusters leave the size unrounded, exactly at the limit.
  fake.SetAllocationUnit("C:", 1, 1);
  EXPECT_EQ(Tally("tally.exe C:\\huge"), 0);
  EXPECT_EQ(fake.Output(),
            "1 files 922,337,203,685,477 bytes used (922,337,203,685,477 bytes total)\r\n");

  // This machine keeps its 4096-byte clusters, which raise the used amount to 922,337,203,687,424.
  Machine over;
  over.fake.AddFile("C:\\huge\\f", 922337203685477LL); // rounds up past the limit at 4096
  EXPECT_EQ(over.Tally("tally.exe C:\\huge"), 1);
  // Searching back from position 0 matches only a prefix, so the rest of the message may vary.
  EXPECT_EQ(over.fake.Output().rfind("tally: invalid floating point operation: ", 0), 0u)
      << over.fake.Output();
}

TEST_F(RunTest, FailedWriteEndsWithExitCode1) {
  // The report itself cannot be written, so only the exit code tells of the failure.
  fake.FailCalls(Call::WriteLine);
  EXPECT_EQ(Tally("tally.exe C:\\d"), 1);
  EXPECT_EQ(fake.Output(), "");
}

TEST(RunPosix, UsesArgumentOneVerbatimAndEndsWithLf) {
  FakePlatform fake(FakePlatform::Style::Posix);
  fake.SetAllocationUnit("/srv/\"q\" dir", 4096, 1);
  fake.AddFile("/srv/\"q\" dir/f", 5);
  fake.MutableConventions().DigitGroupSeparator = '.';
  // The quotes and the blank belong to the directory's name here, whereas the Windows cases strip
  // quotes.
  fake.SetCommandLine("/srv/\"q\" dir");
  EXPECT_EQ(RunTally(fake), 0);
  EXPECT_EQ(fake.Output(), "1 files 4.096 bytes used (5 bytes total)\n");
}

} // namespace
} // namespace tally
