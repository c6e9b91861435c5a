// measure_path.h: turning one path into one usage record.
#pragma once

#include <string>

#include "measure/usage.h"
#include "measure/walk.h"
#include "platform/platform.h"

namespace tally {

// Clears `result`, then measures `path`: a plain file counts as one file of
// its size, a directory counts every file of its tree, anything else
// (the empty path, a name that finds nothing, a path holding a zero byte)
// leaves the record in the zero state. Reports nothing and throws only what
// the platform itself cannot survive (lack of memory).
void MeasurePath(Platform& platform, const std::string& path, TUsageRecord& result,
                 const WalkSettings& settings = WalkSettings());

} // namespace tally
