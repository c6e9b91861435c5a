// thread_setting_test.cpp: what TALLY_THREADS and TALLY_PROGRESS may say.
#include "driver/thread_setting.h"

#include <gtest/gtest.h>

#include "measure/walk.h"
#include "platform/errors.h"

namespace tally {
namespace {

TEST(ParseThreadSetting, TakesAWholeNumberOrNothing) {
  struct Case {
    const char* setting;
    unsigned most;
  };
  const Case valid[] = {
      {"", 0},
      {"1", 1},
      {"2", 2},
      {"64", 64},
      {"007", 7},
      {"256", kMostThreads},
      {"99999999999999999999999999", kMostThreads},
      // Blanks and tabs around the number, as cmd's `set TALLY_THREADS=4 &&` leaves.
      {" 4", 4},
      {"4 ", 4},
      {"\t4", 4},
      {" \t 12\t ", 12},
      // Blanks alone, as `set TALLY_THREADS= &&` leaves: as if unset.
      {" ", 0},
      {"\t", 0},
  };
  for (const Case& c : valid)
    EXPECT_EQ(ParseThreadSetting(c.setting), c.most) << "'" << c.setting << "'";
  // The setting quoted, escaped so that the message stays one line and a
  // blank shows. Only the digits 0-9 count: a full-width three (UTF-8 or
  // code page 932) is no number, nor the '?' that a code page without it gives.
  struct Refused {
    const char* setting;
    const char* shown;
  };
  const Refused invalid[] = {
      {"0", "\"0\""},
      {"-1", "\"-1\""},
      {"abc", "\"abc\""},
      {"4x", "\"4x\""},
      {"+4", "\"+4\""},
      {"1.5", "\"1.5\""},
      {"00", "\"00\""},
      {"4 4", "\"4 4\""},
      {"4\n", "\"4\\n\""},
      {"4\r", "\"4\\r\""},
      {"\v4", "\"\\x0B4\""},
      {"4\x7F", "\"4\\x7F\""},
      {"\"4\"", "\"\\\"4\\\"\""},
      {"C:\\4", "\"C:\\\\4\""},
      {"\xEF\xBC\x93", "\"\xEF\xBC\x93\""},
      {"\x82\x52", "\"\x82\x52\""},
      {"?", "\"?\""},
  };
  for (const Refused& c : invalid) {
    try {
      ParseThreadSetting(c.setting);
      ADD_FAILURE() << "'" << c.setting << "' was taken";
    } catch (const RunError& error) {
      EXPECT_EQ(error.Kind(), "invalid setting");
      EXPECT_EQ(error.what(), std::string("TALLY_THREADS=") + c.shown +
                                  " is not a number of threads (a whole number from 1)");
    }
  }
}

// Only "0" turns the line off; anything else, nonsense included, is as
// unset, so that a typo never costs a person the line.
TEST(ProgressWanted, OnlyZeroTurnsTheLineOff) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},    {"1", true},   {"yes", true},    {"no", true},
      {"00", true},  {"0x", true},  {" ", true},      {"0", false},
      {" 0", false}, {"0 ", false}, {"\t0\t", false}, {" \t 0 \t", false},
  };
  for (const auto& [setting, wanted] : cases)
    EXPECT_EQ(ProgressWanted(setting), wanted) << '"' << setting << '"';
}

} // namespace
} // namespace tally
