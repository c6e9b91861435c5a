// walk.cpp: the directory walk.
//
// The walk is iterative with an explicit stack of open listings, so that the
// depth of a tree is bounded by neither the call stack nor a path limit
// (the POSIX listing opens each level relative to its parent). One path
// buffer is grown and cut back as the walk descends and returns, so a level
// costs no string of its own and an entry costs no allocation at all.
#include "measure/walk.h"

#include <unordered_set>
#include <vector>

#include "measure/path_text.h"

namespace tally {
namespace {

struct Level {
  ListingHandle Listing = kNoListing;
  std::size_t PathLength = 0; // of the directory path, separator included
  // Entered through a link or below one. A link that leads above an open
  // level makes the plain directories below it open levels again, so from
  // here on every directory is checked, not only links.
  bool BelowLink = false;
  enum class Identity : std::uint8_t { NotAsked, Known, Unknown } IdState = Identity::NotAsked;
  DirectoryId Id;
};

bool KnowIdentity(Platform& platform, Level& level) {
  if (level.IdState == Level::Identity::NotAsked)
    level.IdState = platform.IdentifyListing(level.Listing, &level.Id) ? Level::Identity::Known
                                                                       : Level::Identity::Unknown;
  return level.IdState == Level::Identity::Known;
}

struct DirectoryIdHash {
  std::size_t operator()(const DirectoryId& id) const noexcept {
    return static_cast<std::size_t>((id.Object * 0x9E3779B97F4A7C15ull) ^ id.Volume);
  }
};

// The identities of the open levels, so that a loop check costs the same at
// any depth. Identities are still asked lazily, so a platform that flags only
// links pays nothing for trees without them: levels [0, asked_) have been
// asked, and those that answered are in known_.
class OpenIdentities {
public:
  // True when `child` lists the same directory as one of the open levels.
  bool Contains(Platform& platform, std::vector<Level>& levels, Level& child) {
    if (!KnowIdentity(platform, child))
      return false;
    for (; asked_ < levels.size(); ++asked_) {
      if (KnowIdentity(platform, levels[asked_]))
        known_.insert(levels[asked_].Id);
    }
    return known_.count(child.Id) != 0;
  }

  // `level`, the last of the open levels, has just been closed.
  void Closed(const Level& level, std::size_t remaining) {
    if (asked_ <= remaining)
      return;
    if (level.IdState == Level::Identity::Known)
      known_.erase(level.Id);
    asked_ = remaining;
  }

private:
  std::unordered_set<DirectoryId, DirectoryIdHash> known_;
  std::size_t asked_ = 0;
};

} // namespace

void WalkDirectory(Platform& platform, std::string directoryPath, std::int32_t clusterSize,
                   TUsageRecord& record) {
  const PlatformConventions& conventions = platform.Conventions();
  std::vector<Level> levels;
  levels.reserve(64);
  OpenIdentities identities;

  Level top;
  top.Listing = platform.OpenListing(directoryPath, kNoListing, std::string_view());
  if (top.Listing == kNoListing)
    return;
  top.PathLength = directoryPath.size();
  levels.push_back(top);

  DirectoryEntry entry;
  while (!levels.empty()) {
    const ListingHandle listing = levels.back().Listing;
    if (!platform.NextEntry(listing, &entry)) {
      // The end of the listing, or a failure part-way: either way this
      // directory is done.
      const Level done = levels.back();
      platform.CloseListing(listing);
      levels.pop_back();
      identities.Closed(done, levels.size());
      if (!levels.empty())
        directoryPath.resize(levels.back().PathLength);
      continue;
    }
    if (entry.Name == "." || entry.Name == "..")
      continue;

    if (entry.Kind == EntryKind::File) {
      record.FileCount = WrappingAdd(record.FileCount, std::int32_t{1});
      record.TotalBytes = WrappingAdd(record.TotalBytes, entry.Size);
      record.UsedBytes = WrappingAdd(record.UsedBytes, RoundUpToCluster(clusterSize, entry.Size));
      continue;
    }

    directoryPath.append(entry.Name);
    directoryPath = AppendBackslash(std::move(directoryPath), conventions);
    const Level& parent = levels.back();
    Level child;
    child.Listing = platform.OpenListing(directoryPath, listing, entry.Name);
    child.PathLength = directoryPath.size();
    child.BelowLink = parent.BelowLink || entry.MayLoop;
    if (child.Listing != kNoListing && child.BelowLink &&
        identities.Contains(platform, levels, child)) {
      platform.CloseListing(child.Listing);
      child.Listing = kNoListing;
    }
    if (child.Listing == kNoListing) {
      directoryPath.resize(levels.back().PathLength);
      continue;
    }
    levels.push_back(child);
  }
}

} // namespace tally
