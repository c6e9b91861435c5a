// cluster.h: the allocation unit (cluster size) of a volume, and the sizes
// of the volumes a run has met.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/threads.h"

namespace tally {

// Used when the volume cannot tell its cluster size.
constexpr std::int64_t kFallbackClusterSize = 4096;

// The cluster size of the volume named by `volume` (a drive part on Windows,
// the measured path on POSIX): bytes per sector times sectors per cluster,
// always from 1 to 2^31 - 1. Asks the volume anew on every call. A query
// that fails or gives an unusable product is asked again with the root form
// of a drive part; failing that, the answer is kFallbackClusterSize.
std::int64_t GetClusterSize(Platform& platform, const std::string& volume);

// The cluster sizes of the volumes one run has met, so that each volume is
// asked once however many paths lie on it. A volume is known by its drive
// part where the platform has drive parts (the same string the query is
// made with, so the same answer), else by the VolumeId that the path's test
// gave. A query that failed is not kept: the next path on that volume asks
// again. Used by several walkers at once.
class ClusterSizes {
public:
  // GetClusterSize(platform, volume), asked only when the volume is not
  // known yet; `id` is the path's volume where the platform has no drive
  // parts (unknown: asked every time).
  std::int32_t Get(Platform& platform, const std::string& volume, const VolumeId& id);

private:
  // Volumes kept; a run that meets more asks the later ones every time.
  static constexpr std::size_t kMostKept = 128;
  struct Known {
    std::string Drive;
    VolumeId Id;
    std::int32_t Size = 0;
  };
  bool Find(const std::string& drive, const VolumeId& id, std::int32_t* size) const;

  // Read without the lock at every path: entries below count_ never change.
  Known known_[kMostKept];
  std::atomic<std::size_t> count_{0};
  WorkLock adding_;
};

} // namespace tally
