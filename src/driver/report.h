// report.h: the one report line, and the status line of a long run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "measure/usage.h"

namespace tally {

// The largest byte amount the report shows; one more ends the run with an
// invalid-floating-point-operation error (the amounts have always been kept
// in a fixed-point type of four decimal places, and scripts rely on it).
constexpr std::int64_t kLargestReportedAmount = 922337203685477;

// `amount` in decimal digits, `separator` after every third digit from the
// right, a minus sign before a negative one; any amount.
std::string GroupDigits(std::int64_t amount, char separator);

// GroupDigits, but throws RunError beyond +/- kLargestReportedAmount.
std::string FormatByteAmount(std::int64_t amount, char separator);

// "<count> files <used> bytes used (<total> bytes total)", without line end.
// The count is never grouped, the byte amounts always are.
std::string FormatReportLine(const TUsageRecord& totals, char separator);

// The status line of a long run at a terminal: "tally: <files> files, <used>
// bytes so far, <seconds> s", with " (line <n>)" after it while line `line`
// of a response file is measured (0: no response file). Both amounts
// grouped, as the report groups its byte amounts; never throws but for
// memory.
std::string FormatStatusLine(const TUsageRecord& sums, std::uint64_t seconds, std::size_t line,
                             char separator);

} // namespace tally
