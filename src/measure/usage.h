// usage.h: the usage record of one path or of all paths, and the rounding of
// a file's size to the whole clusters it takes on its volume.
#pragma once

#include <cstdint>

namespace tally {

struct TUsageRecord {
  std::int64_t TotalBytes = 0; // sum of the files' sizes
  std::int64_t UsedBytes = 0;  // sum of the sizes, each rounded up to whole clusters
  std::int32_t FileCount = 0;  // directories are never counted
};

// Adds `item` into `totals` field by field. The additions wrap in the
// field's width like the machine's own; nothing detects overflow.
void AddUsage(TUsageRecord& totals, const TUsageRecord& item);

// Wrapping additions, for the record's fields and the walk's sums.
inline std::int64_t WrappingAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int32_t WrappingAdd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// `size` rounded up to a whole multiple of `clusterSize`, which must be
// positive; 0 stays 0. Works by remainder, so any cluster size is exact;
// a power of two (nearly every volume's) by a mask, and inline: it runs
// once per file, where a division took a fifth of the walk's own
// processor time.
inline std::int64_t RoundUpToCluster(std::int32_t clusterSize, std::int64_t size) {
  const std::int64_t cluster = clusterSize;
  const std::int64_t remainder =
      (cluster & (cluster - 1)) == 0 && size >= 0 ? size & (cluster - 1) : size % cluster;
  if (remainder == 0)
    return size;
  return WrappingAdd(size, cluster - remainder);
}

} // namespace tally
