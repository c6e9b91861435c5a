// measure_path.cpp: path measurement: cluster size, plain file or tree.
#include "measure/measure_path.h"

#include "measure/path_text.h"
#include "measure/progress.h"
#include "measure/walk.h"

namespace tally {

void MeasureTop(Platform& platform, const std::string& path, ClusterSizes& sizes,
                MeasuredTop& top) {
  top.File = TUsageRecord{};
  top.Directory.clear();
  top.ClusterSize = 0;
  // The system would see the path only up to the zero byte, while the walk
  // would append to all of it, leading back to the same directory forever.
  if (path.find('\0') != std::string::npos)
    return;

  const PlatformConventions& conventions = platform.Conventions();
  // Windows: asked for the drive part before anything else, and kept for
  // every file below the path, also one that lies on another volume through
  // a link. POSIX: the path itself names its volume, and the test that finds
  // what it is tells which one, so a path that names nothing asks nothing.
  const bool byDrive = conventions.HasDriveParts;
  VolumeId volume;
  if (byDrive)
    top.ClusterSize = sizes.Get(platform, DrivePart(platform.FullPathName(path)), volume);

  std::int64_t size = 0;
  if (platform.FindPlainFile(path, &size, &volume)) {
    if (!byDrive)
      top.ClusterSize = sizes.Get(platform, path, volume);
    top.File.FileCount = 1;
    top.File.TotalBytes = size;
    top.File.UsedBytes = RoundUpToCluster(top.ClusterSize, size);
    return;
  }
  if (platform.IsExistingDirectory(path, &volume)) {
    if (!byDrive)
      top.ClusterSize = sizes.Get(platform, path, volume);
    top.Directory = AppendBackslash(path, conventions);
  }
}

void MeasurePath(Platform& platform, const std::string& path, TUsageRecord& result,
                 const WalkSettings& settings, ClusterSizes* sizes) {
  result = TUsageRecord{};
  MeasuredTop top;
  if (sizes != nullptr) {
    MeasureTop(platform, path, *sizes, top);
  } else {
    ClusterSizes own;
    MeasureTop(platform, path, own, top);
  }
  result = top.File;
  if (settings.Progress != nullptr)
    settings.Progress->Checkpoint();
  if (!top.Directory.empty())
    WalkDirectory(platform, top.Directory, top.ClusterSize, result, settings);
}

} // namespace tally
