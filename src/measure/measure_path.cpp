// measure_path.cpp: path measurement: cluster size, plain file or tree.
#include "measure/measure_path.h"

#include "measure/cluster.h"
#include "measure/path_text.h"
#include "measure/walk.h"

namespace tally {

void MeasurePath(Platform& platform, const std::string& path, TUsageRecord& result,
                 const WalkSettings& settings) {
  result = TUsageRecord{};
  // The system would see the path only up to the zero byte, while the walk
  // would append to all of it, leading back to the same directory forever.
  if (path.find('\0') != std::string::npos)
    return;

  const PlatformConventions& conventions = platform.Conventions();
  // Asked once per measured path, before anything else, and kept for every
  // file below it, also one that lies on another volume through a link.
  // On POSIX the path itself names its volume: no copy of it is made.
  const std::string drive =
      conventions.HasDriveParts ? DrivePart(platform.FullPathName(path)) : std::string();
  const auto clusterSize =
      static_cast<std::int32_t>(GetClusterSize(platform, conventions.HasDriveParts ? drive : path));

  std::int64_t size = 0;
  if (platform.FindPlainFile(path, &size)) {
    result.FileCount = 1;
    result.TotalBytes = size;
    result.UsedBytes = RoundUpToCluster(clusterSize, size);
    return;
  }
  if (platform.IsExistingDirectory(path))
    WalkDirectory(platform, AppendBackslash(path, conventions), clusterSize, result, settings);
}

} // namespace tally
