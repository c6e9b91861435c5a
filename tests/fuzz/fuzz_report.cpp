// fuzz_report.cpp: fuzzes the report line and its byte amounts.
//
// Input: count (4 bytes), used and total (8 bytes each), separator (1 byte);
// shorter inputs are padded with zeros. Amounts within the limit must parse
// back from the line exactly, grouped by the separator every three digits
// whatever byte the separator is; beyond it, and only then, the call throws
// RunError.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "driver/report.h"
#include "fuzz_check.h"
#include "platform/errors.h"

namespace {

bool Shows(std::int64_t amount) {
  return amount <= tally::kLargestReportedAmount && amount >= -tally::kLargestReportedAmount;
}

// Reads a grouped amount: an optional '-', then digits with `separator` at
// every fourth place from the right. Positions decide what is a separator,
// so a digit as separator still reads back.
std::optional<std::int64_t> ParseAmount(const std::string& text, char separator) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string body = text.substr(negative ? 1 : 0);
  if (body.empty() || body.size() % 4 == 0)
    return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const std::size_t fromRight = body.size() - 1 - i;
    if (fromRight % 4 == 3) {
      if (body[i] != separator)
        return std::nullopt;
      continue;
    }
    if (body[i] < '0' || body[i] > '9')
      return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(body[i] - '0');
  }
  if (body.size() > 1 && body[0] == '0')
    return std::nullopt; // no leading zeros
  if (negative && value == 0)
    return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(value);
  return negative ? -magnitude : magnitude;
}

std::int64_t Read64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return static_cast<std::int64_t>(value);
}

// Splits "<count> files <used> bytes used (<total> bytes total)". An amount
// never holds two non-digits in a row, so the first " bytes used (" found is
// the real one whatever the separator.
void CheckLine(const std::string& line, const tally::TUsageRecord& totals, char separator) {
  const std::string files = " files ";
  const std::string used = " bytes used (";
  const std::string total = " bytes total)";
  const std::size_t filesAt = line.find(files);
  FUZZ_CHECK(filesAt != std::string::npos);
  FUZZ_CHECK(line.substr(0, filesAt) == std::to_string(totals.FileCount));
  const std::size_t usedBegin = filesAt + files.size();
  const std::size_t usedAt = line.find(used, usedBegin);
  FUZZ_CHECK(usedAt != std::string::npos);
  const std::size_t totalBegin = usedAt + used.size();
  FUZZ_CHECK(line.size() >= totalBegin + total.size());
  FUZZ_CHECK(line.compare(line.size() - total.size(), total.size(), total) == 0);
  const auto usedValue = ParseAmount(line.substr(usedBegin, usedAt - usedBegin), separator);
  const auto totalValue =
      ParseAmount(line.substr(totalBegin, line.size() - total.size() - totalBegin), separator);
  FUZZ_CHECK(usedValue == totals.UsedBytes);
  FUZZ_CHECK(totalValue == totals.TotalBytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t bytes[21] = {};
  std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  tally::TUsageRecord totals;
  std::uint32_t count = 0;
  std::memcpy(&count, bytes, sizeof count);
  totals.FileCount = static_cast<std::int32_t>(count);
  totals.UsedBytes = Read64(bytes + 4);
  totals.TotalBytes = Read64(bytes + 12);
  const auto separator = static_cast<char>(bytes[20]);

  for (const std::int64_t amount : {totals.UsedBytes, totals.TotalBytes}) {
    try {
      const std::string text = tally::FormatByteAmount(amount, separator);
      FUZZ_CHECK(Shows(amount));
      FUZZ_CHECK(ParseAmount(text, separator) == amount);
    } catch (const tally::RunError& error) {
      FUZZ_CHECK(!Shows(amount));
      FUZZ_CHECK(error.Kind() == "invalid floating point operation");
    }
  }

  try {
    const std::string line = tally::FormatReportLine(totals, separator);
    FUZZ_CHECK(Shows(totals.UsedBytes) && Shows(totals.TotalBytes));
    CheckLine(line, totals, separator);
  } catch (const tally::RunError& error) {
    FUZZ_CHECK(!Shows(totals.UsedBytes) || !Shows(totals.TotalBytes));
    FUZZ_CHECK(error.Kind() == "invalid floating point operation");
  }
  return 0;
}
