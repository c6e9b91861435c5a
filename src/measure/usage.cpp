// usage.cpp: adding records and rounding sizes to clusters.
#include "measure/usage.h"

namespace tally {

void AddUsage(TUsageRecord& totals, const TUsageRecord& item) {
  totals.TotalBytes = WrappingAdd(totals.TotalBytes, item.TotalBytes);
  totals.UsedBytes = WrappingAdd(totals.UsedBytes, item.UsedBytes);
  totals.FileCount = WrappingAdd(totals.FileCount, item.FileCount);
}

std::int64_t RoundUpToCluster(std::int32_t clusterSize, std::int64_t size) {
  const std::int64_t cluster = clusterSize;
  const std::int64_t remainder = size % cluster;
  if (remainder == 0)
    return size;
  return WrappingAdd(size, cluster - remainder);
}

} // namespace tally
