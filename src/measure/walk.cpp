// walk.cpp: the walk of a directory tree: one walker, or several sharing it;
// and the walk over many paths, always on the walkers that share it.
#include "measure/walk.h"

#include <algorithm>

#include "measure/walker.h"
#include "measure/work_sharing.h"

namespace tally {

void WalkDirectory(Platform& platform, const std::string& directoryPath, std::int32_t clusterSize,
                   TUsageRecord& record, const WalkSettings& settings) {
  if (settings.MostThreads != 1 || settings.Schedule) {
    WorkSharing sharing(platform, settings);
    sharing.Walk(directoryPath, clusterSize, record);
    return;
  }
  const std::unique_ptr<ListingStack> stack =
      platform.NewListingStack(std::min(platform.ListingBudget(), kMostListingsPerWalker));
  Walker walker(*stack, nullptr, settings.Progress);
  if (!walker.Begin(directoryPath, clusterSize))
    return;
  while (walker.Step()) {
  }
  AddUsage(record, walker.Record());
}

void WalkPaths(Platform& platform, PathSource& source, ClusterSizes& sizes, TUsageRecord& totals,
               const WalkSettings& settings) {
  WorkSharing sharing(platform, settings);
  sharing.WalkPaths(source, sizes, totals);
}

} // namespace tally
