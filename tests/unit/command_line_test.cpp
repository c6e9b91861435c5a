// command_line_test.cpp: cutting argument 1 out of a Windows command line.
#include "driver/command_line.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

TEST(ExtractArgument1, FollowsTheArgumentRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"tally.exe", ""},
      {"tally.exe   ", ""},
      {"tally.exe C:\\Data", "C:\\Data"},
      {"tally.exe C:\\Data second third", "C:\\Data"},
      {"tally.exe\tC:\\Data\tsecond", "C:\\Data"},
      {"\"C:\\Program Files\\tally.exe\" x", "x"},
      {"tally.exe \"C:\\My Files\"", "C:\\My Files"},
      {"tally.exe \"C:\\My Files\\\" next", "C:\\My Files\\"}, // no escape before a quote
      {"tally.exe C:\\\"My Files\"\\x", "C:\\My Files\\x"},    // quoted stretches join
      {"tally.exe \"\" second", "second"},                     // an empty pair is skipped
      {"tally.exe \"\"\"\" second", "second"},
      {"tally.exe \"unterminated run", "unterminated run"},
      {"tally.exe \"@list.txt\"", "@list.txt"},
      {"tally.exe @\"my list.txt\"", "@my list.txt"},
      {"tally.exe a\x01"
       "b",
       "a"}, // every code from 1 to 32 separates
      {"  tally.exe  x", "x"},
      {"tally.exe x\"\"y", "xy"},
  };
  for (const auto& [line, expected] : cases)
    EXPECT_EQ(ExtractArgument1(line), expected) << line;
}

} // namespace
} // namespace tally
