// report_test.cpp: the report line, the status line and their number formatting.
#include "driver/report.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tally {
namespace {

TEST(FormatByteAmount, GroupsEveryThreeDigits) {
  // The amounts sit on both sides of a group boundary: 999 has no separator and 1000 gets its
  // first. The last one, 922,337,203,685,477, is the largest the formatter accepts; the next test
  // adds one to it and expects an error.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0"},
      {1, "1"},
      {999, "999"},
      {1000, "1,000"},
      {65536, "65,536"},
      {1234567, "1,234,567"},
      {4294967296LL, "4,294,967,296"},
      {922337203685477LL, "922,337,203,685,477"},
  };
  for (const auto& [amount, text] : cases)
    EXPECT_EQ(FormatByteAmount(amount, ','), text);
  EXPECT_EQ(FormatByteAmount(1234567, '.'), "1.234.567");
}

TEST(FormatByteAmount, BeyondTheLimitIsAnInvalidFloatingPointOperation) {
  // Caught by hand because EXPECT_THROW checks only the type, and the kind's text matters here
  // too.
  try {
    FormatByteAmount(922337203685478LL, ',');
    FAIL() << "no error";
  } catch (const RunError& error) {
    EXPECT_EQ(error.Kind(), "invalid floating point operation");
  }
  EXPECT_THROW(FormatByteAmount(INT64_MAX, ','), RunError);
}

TEST(FormatReportLine, JoinsTheSixPieces) {
  struct Case {
    TUsageRecord totals;
    std::string line;
  };
  // The braces fill total bytes, used bytes, then the file count, the reverse of the printed
  // order: {999, 1234567, 1234} prints 1234 first and 999 last. Only the byte amounts are grouped,
  // and a count that has wrapped negative is printed as it is.
  const Case cases[] = {
      {{0, 0, 0}, "0 files 0 bytes used (0 bytes total)"},
      {{0, 0, 1}, "1 files 0 bytes used (0 bytes total)"},
      {{1, 4096, 1}, "1 files 4,096 bytes used (1 bytes total)"},
      {{999, 1234567, 1234}, "1234 files 1,234,567 bytes used (999 bytes total)"},
      {{0, 0, -2147483647 - 1}, "-2147483648 files 0 bytes used (0 bytes total)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatReportLine(c.totals, ','), c.line);
}

TEST(FormatReportLine, UsedBytesBeyondTheLimitFailsEvenWithTotalInRange) {
  EXPECT_EQ(FormatReportLine({1, 922337203685477LL, 1}, ','),
            "1 files 922,337,203,685,477 bytes used (1 bytes total)");
  // The total is 1 in both calls, so only the used amount can cause the error.
  EXPECT_THROW(FormatReportLine({1, 922337203685478LL, 1}, ','), RunError);
}

// The status line groups the count too, and shows what the report could
// not: an amount past the report's limit, a wrapped negative one.
TEST(FormatStatusLine, GroupsBothAmountsAndNamesTheLine) {
  struct Case {
    TUsageRecord sums;
    std::uint64_t seconds;
    std::size_t line;
    char separator;
    std::string text;
  };
  const auto sums = [](std::int32_t files, std::int64_t used) {
    TUsageRecord record;
    record.FileCount = files;
    record.UsedBytes = used;
    record.TotalBytes = 1; // not shown
    return record;
  };
  const Case cases[] = {
      {sums(0, 0), 1, 0, ',', "tally: 0 files, 0 bytes so far, 1 s"},
      {sums(1234567, 98765432100), 12, 3, ',',
       "tally: 1,234,567 files, 98,765,432,100 bytes so far, 12 s (line 3)"},
      {sums(1000, 4096), 3600, 0, '.', "tally: 1.000 files, 4.096 bytes so far, 3600 s"},
      {sums(1, INT64_MAX), 1, 1, ',',
       "tally: 1 files, 9,223,372,036,854,775,807 bytes so far, 1 s (line 1)"},
      {sums(INT32_MIN, INT64_MIN), 1, 0, ',',
       "tally: -2,147,483,648 files, -9,223,372,036,854,775,808 bytes so far, 1 s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatStatusLine(c.sums, c.seconds, c.line, c.separator), c.text);
}

} // namespace
} // namespace tally
