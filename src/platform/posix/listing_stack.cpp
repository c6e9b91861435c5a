// listing_stack.cpp: the open listings of one POSIX walk.
//
// The walk is fd-relative: each listing is opened with openat() from its
// parent's descriptor, so no PATH_MAX bounds the depth of a tree. d_type
// spares the stat of plain directories; every other entry costs one fstatat.
//
// A walk holds at most a budget of directory descriptors, whatever the
// depth. Past it (or when the system has no descriptor to give), the
// shallowest levels give theirs up: the rest of their listing is read to
// the end and kept in the compact form of listing.h, and when the walk
// comes back to such a level it is opened again through "..", or, where
// that leads elsewhere because a level below it moved, from the top down by
// the names the walk took; either way it is checked to be the same
// directory. Trees within the budget never pay for this. A parallel walk's
// stacks hold the top itself for the whole walk of it, so that the way down
// by name starts from it, never from the path (which a re-pointed link
// leads elsewhere), and takes one open however deep.
//
// A parallel walk's idle walkers may take the stats of a long listing: a
// read that holds many entries to ask becomes one batch whose stats its
// owner and the helpers take in chunks, relative to the same descriptor;
// the owner then delivers them in listing order, and judges kernel files
// itself. Without idle walkers, and on one thread, nothing of this runs.
//
// Inside a tree a symbolic link is a file of its own size and never leads
// anywhere; a path named by the user is still resolved by the system. A
// kernel file system mounted below the measured path adds nothing, whether
// on a directory or on a single file (mounts.h).
//
// This file holds the seam's listing calls and the entries; the descriptors
// and the room are in listing_descriptors.cpp, handing listings over in
// listing_handover.cpp, the way back in listing_way_back.cpp, the shared
// stats in listing_shared_stats.cpp.
#include "platform/posix/listing_stack.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/directory_opens.h"

namespace tally {

// Fills `entry` for the record `name` of `levels_[index]`, the deepest,
// from what its stat found. False when the entry is gone or adds nothing.
bool PosixListingStack::DescribeFound(std::size_t index, const char* name, const EntryStat& stat,
                                      DirectoryEntry* entry) {
  entry->Name = name;
  entry->Size = 0;
  entry->StepCounted = false;
  entry->NextAtHand = false;
  // A bind mount shows no mark of its own, so any directory may lead back
  // to an ancestor.
  entry->MayLoop = true;
  if (stat.What == EntryStat::Found::Gone)
    return false;
  if (stat.What == EntryStat::Found::Directory) {
    entry->Kind = EntryKind::Directory;
    return true;
  }
  // A file mounted over an entry shows only in its device. One of a kernel
  // file system adds nothing, like a directory mount of one; only a new
  // device costs a look at the mount table, never an open of the file. A
  // directory whose own device is unknown has every file's device looked up.
  const Level& level = levels_[index];
  if ((!level.IdKnown || stat.Device != level.Id.Volume) &&
      OnKernelDevice(index, stat.Device, entry))
    return false;
  entry->Kind = EntryKind::File;
  entry->MayLoop = false;
  entry->Size = stat.Size;
  return true;
}

// Fills `entry` for the record `name` of `levels_[index]`, the deepest;
// false when the entry is gone or adds nothing. `listedAsDirectory`: the
// listing itself says directory, which spares the stat; any other type,
// unknown included, is asked. A symbolic link is never followed inside a
// tree: it counts as a file of its own size, wherever it leads.
bool PosixListingStack::Describe(std::size_t index, const char* name, bool listedAsDirectory,
                                 DirectoryEntry* entry) {
  EntryStat stat;
  if (listedAsDirectory)
    stat.What = EntryStat::Found::Directory;
  else
    StatEntry(levels_[index].Fd, name, &stat);
  return DescribeFound(index, name, stat, entry);
}

PosixListingStack::PosixListingStack(std::size_t budget, std::atomic<std::size_t>* heldTops)
    : budget_(std::max<std::size_t>(budget, 2)), heldTops_(heldTops) {}

PosixListingStack::~PosixListingStack() {
  Release();
}

ListingHandle PosixListingStack::OpenListing(const std::string& directoryPath, ListingHandle parent,
                                             std::string_view name) {
  Level level;
  int fd = -1;
  if (parent == kNoListing) {
    topPath_ = directoryPath;
    topNames_.clear();
    pinned_ = 0;
    fd = OpenTop(directoryPath);
  } else {
    level.NameStart = names_.size();
    names_.insert(names_.end(), name.begin(), name.end());
    names_.push_back('\0');
    fd = OpenChild(static_cast<std::size_t>(parent), names_.data() + level.NameStart);
  }
  // A directory that is not listed leaves nothing behind.
  const auto notListed = [&] {
    if (fd >= 0)
      close(fd);
    names_.resize(level.NameStart);
    return kNoListing;
  };
  if (fd < 0)
    return notListed();
  level.Fd = fd;
  // Every directory is identified once, here: the walk compares the
  // identities for loops, a change of device marks a mount point, and the
  // way back through ".." checks that it found the same directory.
  level.IdKnown = IdentifyDirectory(fd, &level.Id);
  if (parent != kNoListing && EntersKernelFileSystem(fd, level, At(parent).IdKnown, At(parent).Id))
    return notListed();
  PushLevel(level);
  return static_cast<ListingHandle>(levels_.size() - 1);
}

// Only a change of device costs the query, so a walk pays it once per
// mount point crossed, never per entry; a directory whose device is
// unknown is asked too.
bool PosixListingStack::EntersKernelFileSystem(int fd, const Level& child, bool parentIdKnown,
                                               const DirectoryId& parentId) {
  return (!child.IdKnown || !parentIdKnown || parentId.Volume != child.Id.Volume) &&
         IsKernelFileSystemTop(fd);
}

void PosixListingStack::PushLevel(const Level& level) {
  try {
    levels_.push_back(level);
  } catch (...) {
    close(level.Fd);
    throw;
  }
  try {
    reader_.Push(level.Fd);
  } catch (...) {
    levels_.pop_back();
    close(level.Fd);
    throw;
  }
  ++held_;
}

bool PosixListingStack::NextEntry(ListingHandle listing, DirectoryEntry* entry) {
  const auto index = static_cast<std::size_t>(listing);
  for (;;) {
    const char* name = nullptr;
    bool listedAsDirectory = false;
    // A level without a descriptor has nothing left, as the way back has
    // opened every level that has, or gave it back while it waited for
    // room: it is found again by name.
    if (!FoundAgain(index))
      return false;
    if (sharedLevel_ == index) {
      EntryStat stat;
      if (shared_->Next(&name, &stat)) {
        if (DescribeFound(index, name, stat, entry)) {
          entry->StepCounted = true; // as its stat was taken
          return true;
        }
        continue;
      }
      sharedLevel_ = kNoBatch;
    }
    if (helpers_ != nullptr && sharedLevel_ == kNoBatch && WorthSharing(index) &&
        helpers_->HaveIdle() && ShareStats(index))
      continue;
    if (!NextRecord(index, &name, &listedAsDirectory))
      return false;
    if (Describe(index, name, listedAsDirectory, entry)) {
      // Not where the next read's stats may be shared: the owner waits
      // for them.
      entry->NextAtHand =
          reader_.NextReadIsDirectory(index) && (helpers_ == nullptr || !WorthSharing(index));
      return true;
    }
    // Gone before it could be looked at, or a kernel file: it adds nothing.
  }
}

bool PosixListingStack::IdentifyListing(ListingHandle listing, DirectoryId* id) {
  const Level& level = At(listing);
  *id = level.Id;
  return level.IdKnown;
}

void PosixListingStack::CloseListing(ListingHandle listing) {
  const auto index = static_cast<std::size_t>(listing);
  if (levels_[index].Fd >= 0 && index > 0 && levels_[index - 1].Fd < 0)
    FindWayBack(index);
  if (levels_[index].Fd >= 0)
    CloseDescriptor(index);
  DropShared(index);
  reader_.Pop();
  if (levels_[index].HasKept)
    kept_.resize(levels_[index].KeptStart);
  names_.resize(levels_[index].NameStart);
  levels_.pop_back();
  firstHeld_ = std::min(firstHeld_, levels_.size());
  if (levels_.empty())
    top_.reset();
}

void PosixListingStack::LimitOpenListings(std::size_t mostOpen) {
  budget_ = std::max<std::size_t>(mostOpen, 2);
}

// Records not yet taken, of a level that is not the deepest.
bool PosixListingStack::HasRecordsLeft(std::size_t index) const {
  const Level& level = levels_[index];
  return (sharedLevel_ == index && shared_->HasNext()) || reader_.HasRead(index) ||
         level.KeptBegin != level.KeptEnd || !level.AtEnd;
}

void PosixListingStack::DropRecordsLeft(std::size_t index) {
  Level& level = levels_[index];
  DropShared(index);
  reader_.DropRead(index);
  level.KeptBegin = level.KeptEnd;
  level.AtEnd = true;
}

// The next record of `levels_[index]`; false at the end or on a failed read.
bool PosixListingStack::NextRecord(std::size_t index, const char** name, bool* listedAsDirectory) {
  Level& level = levels_[index];
  if (reader_.NextRead(index, name, listedAsDirectory))
    return true;
  if (level.KeptBegin != level.KeptEnd) {
    TakeKeptRecord(kept_, &level.KeptBegin, name, listedAsDirectory);
    return true;
  }
  if (level.AtEnd)
    return false;
  if (reader_.ReadNext(index, level.Fd, name, listedAsDirectory)) {
    level.Sharing = Level::Worth::Unknown;
    return true;
  }
  level.AtEnd = true;
  return false;
}

} // namespace tally
