// path_text_test.cpp: separator search, AppendBackslash and drive parts.
#include "measure/path_text.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

PlatformConventions WindowsWithLeadBytes(unsigned first, unsigned last) {
  PlatformConventions conventions;
  for (unsigned b = first; b <= last; ++b)
    conventions.LeadBytes[b] = true;
  return conventions;
}

TEST(AppendBackslash, AddsOneSeparatorWhereItIsMissing) {
  const PlatformConventions windows;
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, // position 0 equals length 0
      {"C:", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:\\Data", "C:\\Data\\"},
      {"C:\\Data\\", "C:\\Data\\"},
      {"C:/Data/", "C:/Data/\\"}, // only the backslash separates here
      {"\\\\srv\\share", "\\\\srv\\share\\"},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(AppendBackslash(path, windows), expected) << path;

  PlatformConventions posix;
  posix.Separator = '/';
  EXPECT_EQ(AppendBackslash("/usr", posix), "/usr/");
  EXPECT_EQ(AppendBackslash("/usr/", posix), "/usr/");
  EXPECT_EQ(AppendBackslash("a\\", posix), "a\\/");
}

TEST(AppendBackslash, KnowsDoubleByteTrailBytes) {
  // Shift-JIS: 0x81..0x9F and 0xE0..0xFC lead; 0x95 0x5C is one character.
  PlatformConventions sjis = WindowsWithLeadBytes(0x81, 0x9F);
  for (unsigned b = 0xE0; b <= 0xFC; ++b)
    sjis.LeadBytes[b] = true;
  const std::string table = "C:\\\x95\x5C"; // ends in a character whose trail is 0x5C
  EXPECT_EQ(AppendBackslash(table, sjis), table + "\\");
  EXPECT_EQ(AppendBackslash(table + "\\", sjis), table + "\\");
  EXPECT_EQ(LastSeparatorPosition(table, '\\', sjis.LeadBytes), 3u);
  // Two lead-range bytes before 0x5C form one character; the 0x5C is a separator.
  EXPECT_EQ(LastSeparatorPosition("C:\\\x95\x95\x5C", '\\', sjis.LeadBytes), 6u);
  // Three: the last lead byte pairs with the 0x5C.
  EXPECT_EQ(LastSeparatorPosition("C:\\\x95\x95\x95\x5C", '\\', sjis.LeadBytes), 3u);
  // Without double-byte support every 0x5C separates.
  EXPECT_EQ(AppendBackslash(table, PlatformConventions{}), table);
}

TEST(DrivePart, CutsLetterOrServerAndShare) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Data\\file.txt", "C:"},
      {"C:\\", "C:"},
      {"C:", "C:"},
      {"1:\\x", "1:"}, // the first byte is not required to be a letter
      {"\\\\server\\share\\dir\\f", "\\\\server\\share"},
      {"\\\\server\\share\\", "\\\\server\\share"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\", "\\\\server"},
      {"\\\\server", "\\\\server"},
      {"", ""},
      {"\\dir", ""},
      {"relative", ""},
  };
  for (const auto& [full, drive] : cases)
    EXPECT_EQ(DrivePart(full), drive) << full;
}

} // namespace
} // namespace tally
