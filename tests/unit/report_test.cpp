// report_test.cpp: the report line and its number formatting.
#include "driver/report.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tally {
namespace {

TEST(FormatByteAmount, GroupsEveryThreeDigits) {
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
  EXPECT_THROW(FormatReportLine({1, 922337203685478LL, 1}, ','), RunError);
}

} // namespace
} // namespace tally
