// report.h: the one report line.
#pragma once

#include <cstdint>
#include <string>

#include "measure/usage.h"

namespace tally {

// The largest byte amount the report shows; one more ends the run with an
// invalid-floating-point-operation error (the amounts have always been kept
// in a fixed-point type of four decimal places, and scripts rely on it).
constexpr std::int64_t kLargestReportedAmount = 922337203685477;

// `amount` in decimal digits, `separator` after every third digit from the
// right. Throws RunError beyond +/- kLargestReportedAmount.
std::string FormatByteAmount(std::int64_t amount, char separator);

// "<count> files <used> bytes used (<total> bytes total)", without line end.
// The count is never grouped, the byte amounts always are.
std::string FormatReportLine(const TUsageRecord& totals, char separator);

} // namespace tally
