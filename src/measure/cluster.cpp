// cluster.cpp: asking the volume for its cluster size, once per volume.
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

// The volume's answer, in either form; 0 when neither answers.
std::int64_t AskClusterSize(Platform& platform, const std::string& volume) {
  std::int64_t size = QueryClusterSize(platform, volume);
  // Some volumes (UNC shares above all) answer only for the root form with
  // its trailing backslash.
  if (size == 0 && platform.Conventions().HasDriveParts)
    size = QueryClusterSize(platform, volume + platform.Conventions().Separator);
  return size;
}

const std::string kNoDrive;

} // namespace

std::int64_t GetClusterSize(Platform& platform, const std::string& volume) {
  const std::int64_t size = AskClusterSize(platform, volume);
  return size != 0 ? size : kFallbackClusterSize;
}

bool ClusterSizes::Find(const std::string& drive, const VolumeId& id, std::int32_t* size) const {
  const std::size_t count = count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    const Known& known = known_[i];
    if (id.Known ? known.Id.Known && known.Id.Device == id.Device
                 : !known.Id.Known && known.Drive == drive) {
      *size = known.Size;
      return true;
    }
  }
  return false;
}

std::int32_t ClusterSizes::Get(Platform& platform, const std::string& volume, const VolumeId& id) {
  const bool hasDriveParts = platform.Conventions().HasDriveParts;
  if (!hasDriveParts && !id.Known)
    return static_cast<std::int32_t>(GetClusterSize(platform, volume));
  // Kept by drive part on Windows, by device elsewhere.
  const std::string& drive = hasDriveParts ? volume : kNoDrive;
  const VolumeId key = hasDriveParts ? VolumeId{} : id;
  std::int32_t size = 0;
  if (Find(drive, key, &size))
    return size;
  // Asked outside the lock, so that a volume that waits holds up no path on
  // another; two walkers that meet a new volume at once may both ask it.
  const std::int64_t asked = AskClusterSize(platform, volume);
  if (asked == 0)
    return static_cast<std::int32_t>(kFallbackClusterSize);
  Locked held(adding_);
  const std::size_t count = count_.load(std::memory_order_relaxed);
  if (count < kMostKept && !Find(drive, key, &size)) {
    known_[count] = Known{drive, key, static_cast<std::int32_t>(asked)};
    count_.store(count + 1, std::memory_order_release);
  }
  return static_cast<std::int32_t>(asked);
}

} // namespace tally
