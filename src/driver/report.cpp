// report.cpp: formatting of the report line.
#include "driver/report.h"

#include "platform/errors.h"

namespace tally {

std::string FormatByteAmount(std::int64_t amount, char separator) {
  if (amount > kLargestReportedAmount || amount < -kLargestReportedAmount)
    throw RunError("invalid floating point operation",
                   "byte amount " + std::to_string(amount) +
                       " is beyond the largest that can be shown");
  const bool negative = amount < 0;
  const std::string digits = std::to_string(negative ? -amount : amount);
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

std::string FormatReportLine(const TUsageRecord& totals, char separator) {
  std::string line = std::to_string(totals.FileCount);
  line += " files ";
  line += FormatByteAmount(totals.UsedBytes, separator);
  line += " bytes used (";
  line += FormatByteAmount(totals.TotalBytes, separator);
  line += " bytes total)";
  return line;
}

} // namespace tally
