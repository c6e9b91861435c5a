// windows_paths_test.cpp: the extended-length form of Windows paths, and
// which form a named path and the top of a walk go to the system in.
#include "platform/windows/paths.h"

#include <string>

#include <gtest/gtest.h>

namespace tally {
namespace {

// The same text as wide characters (all of it ASCII here).
WideString Wide(const std::string& text) {
  return WideString(text.begin(), text.end());
}

TEST(WindowsPaths, ExtendedLengthFormOfAFullPath) {
  struct Case {
    const char* full;
    const char* extended;
  };
  const Case cases[] = {
      {"C:\\t\\x", "\\\\?\\C:\\t\\x"},
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\server\\share\\d", "\\\\?\\UNC\\server\\share\\d"},
      {"\\\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"C:/t/x", "\\\\?\\C:\\t\\x"},
      {"//server/share/d", "\\\\?\\UNC\\server\\share\\d"},
      {"\\\\.\\C:\\t", "\\\\?\\C:\\t"},
      // Taken literally: a slash there is part of a name.
      {"\\\\?\\C:\\t/x", "\\\\?\\C:\\t/x"},
      {"\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"//?/C:/t", "\\\\?\\C:\\t"},
      // Not full paths: no extended-length form.
      {"t\\x", "t\\x"},
      {"C:t", "C:t"},
      {"\\t", "\\t"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtendedLengthPath(std::string(c.full)), c.extended) << c.full;
    EXPECT_EQ(ExtendedLengthPath(Wide(c.full)), Wide(c.extended)) << c.full;
  }
}

TEST(WindowsPaths, NamedPathGoesPlainWhileItFitsMaxPath) {
  const std::string fits = "C:\\" + std::string(256, 'n'); // 259 bytes
  const std::string over = fits + "n";                     // 260
  const std::string longCurrent = "C:\\" + std::string(300, 'c');
  struct Case {
    const char* what;
    std::string path;
    std::string full;
    std::string system;
  };
  const Case cases[] = {
      {"short", "C:\\t\\a.", "C:\\t\\a", "C:\\t\\a."},
      {"259 bytes", fits, fits, fits},
      {"260 bytes", over, over, "\\\\?\\" + over},
      {"short, but its full form is long", "rel", longCurrent + "\\rel",
       "\\\\?\\" + longCurrent + "\\rel"},
      {"long, normalised by the expansion", over + "\\x.", over + "\\x", "\\\\?\\" + over + "\\x"},
      {"long, and the expansion failed", over, "", over},
      {"long, given in extended-length form", "\\\\?\\" + over + "\\x.", "\\\\?\\" + over + "\\x",
       "\\\\?\\" + over + "\\x."},
      // The expansion takes it for a path below the current drive's root.
      {"long, given in the NT form", "\\??\\" + over, "C:\\??\\" + over, "\\??\\" + over},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NamedPathForSystem(c.path, c.full), c.system) << c.what;
    EXPECT_EQ(NamedPathForSystem(Wide(c.path), Wide(c.full)), Wide(c.system)) << c.what;
  }
}

TEST(WindowsPaths, TopOfAWalkIsItsFullFormInExtendedLengthForm) {
  struct Case {
    const char* path;
    const char* full;
    const char* top;
  };
  const Case cases[] = {
      {"C:\\t\\", "C:\\t\\", "\\\\?\\C:\\t\\"},
      {"C:\\t\\a.\\", "C:\\t\\a\\", "\\\\?\\C:\\t\\a\\"},
      {"C:", "C:\\cur", "\\\\?\\C:\\cur\\"}, // as an expansion without the backslash gives it
      {"x\\", "", "x\\"},                    // the expansion failed: the path as it is
      {"\\\\?\\C:\\t\\a.\\", "\\\\?\\C:\\t\\a\\",
       "\\\\?\\C:\\t\\a.\\"},                                // given as the system takes it
      {"\\??\\C:\\t\\", "C:\\??\\C:\\t\\", "\\??\\C:\\t\\"}, // so is the NT form
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TopListingPath(c.path, c.full), c.top) << c.path;
    EXPECT_EQ(TopListingPath(Wide(c.path), Wide(c.full)), Wide(c.top)) << c.path;
  }
}

// The expansion names a device \\.\NAME, whatever the name given: what it
// takes for one differs between versions of Windows.
TEST(WindowsPaths, FullFormOfADeviceNamesNoFile) {
  struct Case {
    const char* full;
    bool device;
  };
  const Case cases[] = {
      {"\\\\.\\NUL", true},
      {"\\\\.\\aux", true},
      {"\\\\.\\CONIN$", true},
      {"\\\\.\\C:", true}, // a volume is no file either
      {"\\\\.\\C:\\NUL", false},
      {"\\\\.\\pipe\\x", false},
      {"\\\\.\\", false},
      {"\\\\?\\C:\\d\\NUL", false}, // a file named NUL, reached as it is
      {"C:\\d\\NUL", false},        // where the system took it for one
      {"\\\\server\\share", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NamesDevice(Wide(c.full)), c.device) << c.full;
}

TEST(WindowsPaths, SystemResolvesTheNtFormAsWrittenAndAnyOtherByItsFullForm) {
  EXPECT_EQ(SystemFormOf(Wide("\\??\\C:\\t"), Wide("C:\\??\\C:\\t")), Wide("\\??\\C:\\t"));
  EXPECT_EQ(SystemFormOf(Wide("t"), Wide("C:\\cur\\t")), Wide("C:\\cur\\t"));
  EXPECT_EQ(SystemFormOf(Wide("\\\\?\\C:\\t"), Wide("\\\\?\\C:\\t")), Wide("\\\\?\\C:\\t"));
}

TEST(WindowsPaths, SysnativeIsNamedSystem32UnderWow64) {
  struct Case {
    const char* full;
    const char* windows;
    const char* native; // "": the path is not Sysnative's
  };
  const Case cases[] = {
      {"C:\\Windows\\Sysnative", "C:\\Windows", "C:\\Windows\\System32"},
      {"C:\\Windows\\Sysnative\\", "C:\\Windows", "C:\\Windows\\System32\\"},
      {"C:\\Windows\\Sysnative\\drivers\\etc", "C:\\Windows",
       "C:\\Windows\\System32\\drivers\\etc"},
      // Letters in any case, the rest of the path kept as it was written.
      {"c:\\WINDOWS\\sysNATIVE\\Drivers", "C:\\Windows", "c:\\WINDOWS\\System32\\Drivers"},
      // Each form in which the system resolves a path: extended-length, a
      // device path and the NT form, taken as written (SystemFormOf). The
      // expansion has made forward slashes backslashes: see the WOW64 tests.
      {"\\\\?\\C:\\Windows\\Sysnative\\x", "C:\\Windows", "\\\\?\\C:\\Windows\\System32\\x"},
      {"\\\\.\\C:\\Windows\\Sysnative\\x", "C:\\Windows", "\\\\.\\C:\\Windows\\System32\\x"},
      {"\\??\\c:\\windows\\sysnative", "C:\\Windows\\", "\\??\\c:\\windows\\System32"},
      {"\\??\\C:\\Windows\\Sysnative\\drivers", "C:\\Windows",
       "\\??\\C:\\Windows\\System32\\drivers"},
      {"D:\\WinNT\\Sysnative", "D:\\WinNT\\", "D:\\WinNT\\System32"},
      // Only the Windows folder's own Sysnative, and only that whole name.
      {"C:\\Windows\\Sysnative.old", "C:\\Windows", ""},
      {"C:\\Windows\\Sysnativ", "C:\\Windows", ""},
      {"C:\\Windows\\System32\\Sysnative", "C:\\Windows", ""},
      {"D:\\Windows\\Sysnative", "C:\\Windows", ""},
      {"C:\\Windows2\\Sysnative", "C:\\Windows", ""},
      {"C:\\Windows", "C:\\Windows", ""},
      {"\\\\server\\share\\Windows\\Sysnative", "C:\\Windows", ""},
      {"\\\\?\\UNC\\server\\share\\Windows\\Sysnative", "C:\\Windows", ""},
      {"\\\\?\\D:\\Windows\\Sysnative", "C:\\Windows", ""},
      // Another name for the folder (drive letter, short name) is the
      // system's to tell: see the WOW64 tests.
      {"W:\\Windows\\Sysnative", "C:\\Windows", ""},
      {"", "C:\\Windows", ""},
      // No Windows folder: 32-bit Windows.
      {"C:\\Windows\\Sysnative", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(System32ForSysnativeByName(Wide(c.full), Wide(c.windows)), Wide(c.native)) << c.full;
}

} // namespace
} // namespace tally
