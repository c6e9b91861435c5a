// thread_setting_test.cpp: what TALLY_THREADS may say.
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
  };
  for (const Case& c : valid)
    EXPECT_EQ(ParseThreadSetting(c.setting), c.most) << "'" << c.setting << "'";
  for (const char* invalid : {"0", "-1", "abc", "4x", " 4", "4 ", "+4", "1.5", "00"}) {
    try {
      ParseThreadSetting(invalid);
      ADD_FAILURE() << "'" << invalid << "' was taken";
    } catch (const RunError& error) {
      EXPECT_EQ(error.Kind(), "invalid setting");
      EXPECT_NE(std::string(error.what()).find(std::string("TALLY_THREADS=") + invalid),
                std::string::npos);
    }
  }
}

} // namespace
} // namespace tally
