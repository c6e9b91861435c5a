// fuzz_path_text.cpp: fuzzes LastSeparatorPosition, AppendBackslash and
// DrivePart.
//
// Input: byte 0 picks the separator ('\' or '/') and the lead-byte table
// (none, Shift-JIS's, or 32 bytes of the input as a bit set); the rest is the
// path. The separator search is compared with a front-to-back reading of
// the double-byte characters; the appended path must end with the separator
// and grow by at most that one byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "measure/path_text.h"

namespace {

// Decodes from the front: a lead byte and the byte after it are one
// character, whatever that byte is.
std::size_t ReferenceLastSeparator(std::string_view path, char separator,
                                   const tally::LeadByteTable& leadBytes) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (leadBytes[static_cast<unsigned char>(path[i])] && i + 1 < path.size())
      ++i;
    else if (path[i] == separator)
      last = i + 1;
  }
  return last;
}

void CheckDrivePart(std::string_view path) {
  const std::string drive = tally::DrivePart(path);
  FUZZ_CHECK(path.substr(0, drive.size()) == drive);
  FUZZ_CHECK(tally::DrivePart(drive) == drive);
  if (path.size() >= 2 && path[1] == ':') {
    FUZZ_CHECK(drive == path.substr(0, 2));
  } else if (path.substr(0, 2) == "\\\\") {
    // At most the backslash between server and share follows the prefix,
    // and none ends it, except when there is no server to cut back to.
    const std::string_view rest = std::string_view(drive).substr(2);
    FUZZ_CHECK(rest.find('\\') == rest.rfind('\\'));
    FUZZ_CHECK(rest.empty() || rest.back() != '\\');
    FUZZ_CHECK(drive.size() >= 2);
  } else {
    FUZZ_CHECK(drive.empty());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  tally::PlatformConventions conventions;
  conventions.Separator = (data[0] & 1) != 0 ? '/' : '\\';
  std::size_t begin = 1;
  switch ((data[0] >> 1) % 3) {
  case 0:
    break;
  case 1:
    for (unsigned b = 0x81; b <= 0xFC; ++b)
      conventions.LeadBytes[b] = b <= 0x9F || b >= 0xE0;
    break;
  default:
    if (size < 33)
      return 0;
    for (unsigned b = 0; b < 256; ++b)
      conventions.LeadBytes[b] = (data[1 + b / 8] >> (b % 8) & 1) != 0;
    begin = 33;
    break;
  }
  // No code page has a lead byte that is also its separator or the zero byte.
  conventions.LeadBytes[static_cast<unsigned char>(conventions.Separator)] = false;
  conventions.LeadBytes[0] = false;
  const std::string path(reinterpret_cast<const char*>(data + begin), size - begin);

  const std::size_t position =
      tally::LastSeparatorPosition(path, conventions.Separator, conventions.LeadBytes);
  FUZZ_CHECK(position <= path.size());
  FUZZ_CHECK(position == 0 || path[position - 1] == conventions.Separator);
  FUZZ_CHECK(position ==
             ReferenceLastSeparator(path, conventions.Separator, conventions.LeadBytes));

  const std::string appended = tally::AppendBackslash(path, conventions);
  FUZZ_CHECK(appended.compare(0, path.size(), path) == 0);
  FUZZ_CHECK(appended.size() <= path.size() + 1);
  FUZZ_CHECK(path.empty() ? appended.empty() : appended.back() == conventions.Separator);
  FUZZ_CHECK((appended.size() == path.size()) == (position == path.size()));
  if (!path.empty() && path.back() != conventions.Separator)
    FUZZ_CHECK(appended.size() == path.size() + 1);
  // Appending is idempotent when the appended separator is a separator
  // itself, i.e. unless it became the trail byte of a lead byte.
  if (tally::LastSeparatorPosition(appended, conventions.Separator, conventions.LeadBytes) ==
      appended.size())
    FUZZ_CHECK(tally::AppendBackslash(appended, conventions) == appended);

  CheckDrivePart(path);
  return 0;
}
