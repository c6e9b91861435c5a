// report.cpp: formatting of the report line, and of the status line that a
// long run shows at a terminal.
#include "driver/report.h"

#include "platform/errors.h"

namespace tally {

std::string GroupDigits(std::int64_t amount, char separator) {
  const bool negative = amount < 0;
  // Through the unsigned type, where the most negative amount has a value.
  const auto magnitude =
      negative ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  const std::string digits = std::to_string(magnitude);
  std::string text;
  text.reserve(digits.size() + digits.size() / 3 + 1);
  if (negative)
    text.push_back('-');
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0)
      text.push_back(separator);
    text.push_back(digits[i]);
  }
  return text;
}

std::string FormatByteAmount(std::int64_t amount, char separator) {
  if (amount > kLargestReportedAmount || amount < -kLargestReportedAmount)
    throw RunError("invalid floating point operation",
                   "byte amount " + std::to_string(amount) +
                       " is beyond the largest that can be shown");
  return GroupDigits(amount, separator);
}

std::string FormatReportLine(const TUsageRecord& totals, char separator) {
  std::string line = std::to_string(totals.FileCount);
  line += " files ";
  line += FormatByteAmount(totals.UsedBytes, separator);
  line += " bytes used (";
  line += FormatByteAmount(totals.TotalBytes, separator);
  line += " bytes total)";
  return line;
}

std::string FormatStatusLine(const TUsageRecord& sums, std::uint64_t seconds, std::size_t line,
                             char separator) {
  std::string text = "tally: ";
  text += GroupDigits(sums.FileCount, separator);
  text += " files, ";
  text += GroupDigits(sums.UsedBytes, separator);
  text += " bytes so far, ";
  text += std::to_string(seconds);
  text += " s";
  if (line != 0) {
    text += " (line ";
    text += std::to_string(line);
    text += ')';
  }
  return text;
}

} // namespace tally
