// cluster.h: the allocation unit (cluster size) of a volume.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace tally {

// Used when the volume cannot tell its cluster size.
constexpr std::int64_t kFallbackClusterSize = 4096;

// The cluster size of the volume named by `volume` (a drive part on Windows,
// the measured path on POSIX): bytes per sector times sectors per cluster,
// always from 1 to 2^31 - 1. Asks the volume anew on every call. A query
// that fails or gives an unusable product is asked again with the root form
// of a drive part; failing that, the answer is kFallbackClusterSize.
std::int64_t GetClusterSize(Platform& platform, const std::string& volume);

} // namespace tally
