// cluster.cpp: asking the volume for its cluster size.
#include "measure/cluster.h"

namespace tally {
namespace {

// The product as the volume reports it, or 0 when the query fails or the
// product does not fit the signed 32-bit width that rounding uses.
std::int64_t QueryClusterSize(Platform& platform, const std::string& volume) {
  std::uint32_t bytesPerSector = 0;
  std::uint32_t sectorsPerCluster = 0;
  if (!platform.QueryAllocationUnit(volume, &bytesPerSector, &sectorsPerCluster))
    return 0;
  const std::uint32_t product = bytesPerSector * sectorsPerCluster; // 32-bit, as reported
  if (product == 0 || product > 0x7FFFFFFFu)
    return 0;
  return product;
}

} // namespace

std::int64_t GetClusterSize(Platform& platform, const std::string& volume) {
  std::int64_t size = QueryClusterSize(platform, volume);
  // Some volumes (UNC shares above all) answer only for the root form with
  // its trailing backslash.
  if (size == 0 && platform.Conventions().HasDriveParts)
    size = QueryClusterSize(platform, volume + platform.Conventions().Separator);
  return size != 0 ? size : kFallbackClusterSize;
}

} // namespace tally
