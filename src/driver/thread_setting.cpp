// thread_setting.cpp: reading TALLY_THREADS and TALLY_PROGRESS.
#include "driver/thread_setting.h"

#include <algorithm>
#include <string_view>

#include "measure/walk.h"
#include "platform/errors.h"

namespace tally {
namespace {

// `value` between quotation marks, so that a blank shows, with every byte
// that would break the report line or hide in it escaped: \t, \n and \r,
// any other control byte as \xHH, and the quotation mark and the backslash
// themselves, so that the form reads back one way.
std::string Quoted(std::string_view value) {
  std::string quoted = "\"";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      quoted += "\\x";
      quoted += "0123456789ABCDEF"[byte >> 4];
      quoted += "0123456789ABCDEF"[byte & 0xF];
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

// `setting` without the blanks and tabs around it: cmd's
// `set TALLY_THREADS=4 && tally` stores "4 ".
std::string_view Trimmed(const std::string& setting) {
  const std::size_t first = setting.find_first_not_of(" \t");
  if (first == std::string::npos)
    return std::string_view();
  return std::string_view(setting).substr(first, setting.find_last_not_of(" \t") + 1 - first);
}

} // namespace

unsigned ParseThreadSetting(const std::string& setting) {
  if (setting.empty())
    return 0;
  const auto invalid = [&setting] {
    return RunError("invalid setting", "TALLY_THREADS=" + Quoted(setting) +
                                           " is not a number of threads (a whole number from 1)");
  };
  // Blanks alone are no number at all, like an empty setting:
  // `set TALLY_THREADS= && tally` stores " ".
  const std::string_view number = Trimmed(setting);
  if (number.empty())
    return 0;
  unsigned long long value = 0;
  for (const char c : number) {
    if (c < '0' || c > '9')
      throw invalid();
    // "At most" a huge number of threads is at most the ceiling.
    value = std::min<unsigned long long>(value * 10 + static_cast<unsigned>(c - '0'), kMostThreads);
  }
  if (value == 0)
    throw invalid();
  return static_cast<unsigned>(value);
}

bool ProgressWanted(const std::string& setting) {
  return Trimmed(setting) != "0";
}

} // namespace tally
