// usage.cpp: adding records (the rounding to clusters is inline in usage.h).
#include "measure/usage.h"

namespace tally {

void AddUsage(TUsageRecord& totals, const TUsageRecord& item) {
  totals.TotalBytes = WrappingAdd(totals.TotalBytes, item.TotalBytes);
  totals.UsedBytes = WrappingAdd(totals.UsedBytes, item.UsedBytes);
  totals.FileCount = WrappingAdd(totals.FileCount, item.FileCount);
}

} // namespace tally
