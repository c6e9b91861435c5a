// measure_path.h: turning one path into one usage record.
#pragma once

#include <string>

#include "measure/cluster.h"
#include "measure/usage.h"
#include "measure/walk.h"
#include "platform/platform.h"

namespace tally {

// A path measured up to its walk: a plain file already counted, or the
// directory still to walk with the cluster size of its volume.
struct MeasuredTop {
  TUsageRecord File;     // a plain file's count and sizes; zero otherwise
  std::string Directory; // a directory, with the separator appended; empty otherwise
  std::int32_t ClusterSize = 0;
};

// Measures `path` as far as it can without walking: the tests and the
// cluster size (from `sizes`, so each volume is asked once), into `top`,
// which it clears first. Reports nothing.
void MeasureTop(Platform& platform, const std::string& path, ClusterSizes& sizes, MeasuredTop& top);

// Clears `result`, then measures `path`: a plain file counts as one file of
// its size, a directory counts every file of its tree, anything else
// (the empty path, a name that finds nothing, a path holding a zero byte)
// leaves the record in the zero state. The cluster sizes come from `sizes`
// (null: a set of its own, for this one path). Reports nothing and throws
// only what the platform itself cannot survive (lack of memory).
void MeasurePath(Platform& platform, const std::string& path, TUsageRecord& result,
                 const WalkSettings& settings = WalkSettings(), ClusterSizes* sizes = nullptr);

} // namespace tally
