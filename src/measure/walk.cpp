// walk.cpp: the walk of a directory tree: one walker, or several sharing it.
#include "measure/walk.h"

#include <algorithm>

#include "measure/walker.h"
#include "measure/work_sharing.h"

namespace tally {

void WalkDirectory(Platform& platform, const std::string& directoryPath, std::int32_t clusterSize,
                   TUsageRecord& record, const WalkSettings& settings) {
  if (settings.MostThreads != 1 || settings.Schedule) {
    WorkSharing sharing(platform, clusterSize, settings);
    sharing.Walk(directoryPath, record);
    return;
  }
  const std::unique_ptr<ListingStack> stack =
      platform.NewListingStack(std::min(platform.ListingBudget(), kMostListingsPerWalker));
  Walker walker(*stack, clusterSize, nullptr, settings.Progress);
  if (!walker.Begin(directoryPath))
    return;
  while (walker.Step()) {
  }
  AddUsage(record, walker.Record());
}

} // namespace tally
