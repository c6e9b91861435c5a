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
// directory. Trees within the budget never pay for this.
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
#include "platform/posix/listing_stack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"

namespace tally {
namespace {

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Below the top: a directory that has been swapped for a link since it was
// listed fails to open rather than lead elsewhere.
constexpr int kOpenSubdirectory = kOpenDirectory | O_NOFOLLOW;

bool OutOfDescriptors(int code) {
  return code == EMFILE || code == ENFILE;
}

// The device and inode of the open directory `fd`; false if unknown.
bool IdentifyDirectory(int fd, DirectoryId* id) {
  struct stat info {};
  if (fstat(fd, &info) != 0)
    return false;
  id->Volume = static_cast<std::uint64_t>(info.st_dev);
  id->Object = static_cast<std::uint64_t>(info.st_ino);
  return true;
}

// Records of one read that ask for a stat, at least, before they are
// shared: fewer cost more to hand over than the helpers save.
constexpr std::size_t kShareFrom = 32;

// Fills `entry` for the record `name` from what its stat found; the
// directory listed lies on `device` (null when unknown). False when the
// entry is gone or adds nothing.
bool DescribeFound(const char* name, const EntryStat& stat, const std::uint64_t* device,
                   KernelDevices& kernel, DirectoryEntry* entry) {
  entry->Name = name;
  entry->Size = 0;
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
  // device costs a look at the mount table, never an open of the file.
  if (device != nullptr && stat.Device != *device && kernel.Holds(stat.Device))
    return false;
  entry->Kind = EntryKind::File;
  entry->MayLoop = false;
  entry->Size = stat.Size;
  return true;
}

// Fills `entry` for the record `name` of the directory `fd`, which lies on
// `device` (null when unknown); false when the entry is gone or adds
// nothing. `listedAsDirectory`: the listing itself says directory, which
// spares the stat; any other type, unknown included, is asked. A symbolic
// link is never followed inside a tree: it counts as a file of its own
// size, wherever it leads.
bool Describe(int fd, const std::uint64_t* device, KernelDevices& kernel, const char* name,
              bool listedAsDirectory, DirectoryEntry* entry) {
  EntryStat stat;
  if (listedAsDirectory)
    stat.What = EntryStat::Found::Directory;
  else
    StatEntry(fd, name, &stat);
  return DescribeFound(name, stat, device, kernel, entry);
}

class PosixDetachedListing final : public DetachedListing {
public:
  PosixDetachedListing(int fd, const DirectoryId& id, bool idKnown)
      : Fd(fd), Id(id), IdKnown(idKnown) {}
  ~PosixDetachedListing() override {
    if (Fd >= 0)
      close(Fd);
  }
  int Fd;
  DirectoryId Id;
  bool IdKnown;
};

} // namespace

PosixListingStack::PosixListingStack(std::size_t budget)
    : budget_(std::max<std::size_t>(budget, 2)) {}

PosixListingStack::~PosixListingStack() {
  Release();
}

ListingHandle PosixListingStack::OpenListing(const std::string& directoryPath, ListingHandle parent,
                                             std::string_view name) {
  Level level;
  int fd = -1;
  if (parent == kNoListing) {
    topPath_ = directoryPath;
    pinned_ = 0;
    fd = OpenOrEnd(AT_FDCWD, directoryPath.c_str(), kOpenDirectory, -1);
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
  // Only a change of device costs the query, so a walk pays it once per
  // mount point crossed, never per entry.
  if (parent != kNoListing && level.IdKnown && At(parent).IdKnown &&
      At(parent).Id.Volume != level.Id.Volume && IsKernelFileSystemTop(fd))
    return notListed();
  reader_.Push(fd);
  levels_.push_back(level);
  ++held_;
  return static_cast<ListingHandle>(levels_.size() - 1);
}

bool PosixListingStack::NextEntry(ListingHandle listing, DirectoryEntry* entry) {
  const auto index = static_cast<std::size_t>(listing);
  for (;;) {
    const char* name = nullptr;
    bool listedAsDirectory = false;
    // Without a descriptor a level has nothing left: the way back has
    // opened every level that has.
    if (levels_[index].Fd < 0)
      return false;
    const Level& level = levels_[index];
    const std::uint64_t* device = level.IdKnown ? &level.Id.Volume : nullptr;
    if (sharedLevel_ == index) {
      EntryStat stat;
      if (shared_->Next(&name, &stat)) {
        if (DescribeFound(name, stat, device, kernelDevices_, entry))
          return true;
        continue;
      }
      sharedLevel_ = kNoBatch;
    }
    if (helpers_ != nullptr && sharedLevel_ == kNoBatch && WorthSharing(index) &&
        helpers_->HaveIdle() && ShareStats(index))
      continue;
    if (!NextRecord(index, &name, &listedAsDirectory))
      return false;
    if (Describe(level.Fd, device, kernelDevices_, name, listedAsDirectory, entry))
      return true;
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
}

std::unique_ptr<DetachedListing> PosixListingStack::Detach(ListingHandle listing) {
  const auto index = static_cast<std::size_t>(listing);
  Level& level = levels_[index];
  auto detached = std::make_unique<PosixDetachedListing>(level.Fd, level.Id, level.IdKnown);
  // Nothing has been read from it yet, so the reader holds nothing of it.
  reader_.Pop();
  names_.resize(level.NameStart);
  levels_.pop_back();
  --held_;
  firstHeld_ = std::min(firstHeld_, levels_.size());
  return detached;
}

ListingHandle PosixListingStack::Adopt(std::unique_ptr<DetachedListing> detached) {
  auto& mine = static_cast<PosixDetachedListing&>(*detached);
  Level level;
  level.Fd = mine.Fd;
  level.Id = mine.Id;
  level.IdKnown = mine.IdKnown;
  reader_.Push(level.Fd);
  mine.Fd = -1;
  topPath_.clear();
  pinned_ = 1;
  levels_.push_back(level);
  ++held_;
  return 0;
}

void PosixListingStack::LimitOpenListings(std::size_t mostOpen) {
  budget_ = std::max<std::size_t>(mostOpen, 2);
}

// Opens the subdirectory `name` of `levels_[parent]`, the deepest level.
// The shallowest levels give their descriptors up first when the budget is
// reached, and again while the system has none to give. -1 when the
// directory cannot be opened.
int PosixListingStack::OpenChild(std::size_t parent, const char* name) {
  // Giving descriptors up reads listings on, which may reuse a buffer that
  // holds the parent's records.
  if (held_ >= budget_) {
    reader_.SetAside(parent);
    while (held_ >= budget_ && GiveUpShallowest(parent)) {
    }
  }
  int fd = openat(levels_[parent].Fd, name, kOpenSubdirectory);
  while (fd < 0 && OutOfDescriptors(errno)) {
    const int code = errno;
    // Fewer than the budget are to be had: hold no more than now.
    budget_ = std::max<std::size_t>(held_, 2);
    reader_.SetAside(parent);
    // Other walkers may hold what this one needs: they make room first.
    if (!GiveUpShallowest(parent) && !WaitForRoom())
      EndForWantOfDescriptors(code);
    fd = openat(levels_[parent].Fd, name, kOpenSubdirectory);
  }
  return fd;
}

// openat(), except that a process out of descriptors, where the walk can
// make no room, ends the walk, after closing `spare` (-1 for none), a
// descriptor that no level holds.
int PosixListingStack::OpenOrEnd(int at, const char* path, int flags, int spare) {
  int fd = openat(at, path, flags);
  while (fd < 0 && OutOfDescriptors(errno)) {
    const int code = errno;
    if (!WaitForRoom()) {
      if (spare >= 0)
        close(spare);
      EndForWantOfDescriptors(code);
    }
    fd = openat(at, path, flags);
  }
  return fd;
}

// A silent partial count would pass for the tree's: the run ends instead.
void PosixListingStack::EndForWantOfDescriptors(int code) {
  Release();
  throw IoError(code, std::strerror(code));
}

// Closes whatever the open levels hold and forgets them, as after a walk
// that closed every listing.
void PosixListingStack::Release() {
  while (!levels_.empty()) {
    if (levels_.back().Fd >= 0)
      CloseDescriptor(levels_.size() - 1);
    reader_.Pop();
    levels_.pop_back();
  }
  kept_.clear();
  names_.clear();
  sharedLevel_ = kNoBatch;
  firstHeld_ = 0;
  pinned_ = 0;
}

// Takes the descriptor of the shallowest level that holds one, never that
// of `parent`, which the next open needs. False when there is none.
bool PosixListingStack::GiveUpShallowest(std::size_t parent) {
  firstHeld_ = std::max(firstHeld_, pinned_);
  while (firstHeld_ < parent && levels_[firstHeld_].Fd < 0)
    ++firstHeld_;
  if (firstHeld_ >= parent)
    return false;
  const std::size_t index = firstHeld_++;
  Level& level = levels_[index];
  if (!level.AtEnd) {
    // Nothing of the listing may need the descriptor again but the stats
    // and opens of its entries, which the way back provides.
    level.HasKept = true;
    level.KeptStart = kept_.size();
    reader_.ReadToEnd(index, level.Fd, kept_);
    level.AtEnd = true;
    level.KeptBegin = level.KeptStart;
    level.KeptEnd = kept_.size();
  }
  CloseDescriptor(index);
  return true;
}

// `levels_[child]`, about to close, holds the last descriptor below levels
// that have given theirs up. Opens the nearest of them that has records
// left again. First through ".." from the child, which finds it even when
// it has moved away with everything below it since; when that leads
// elsewhere (a level in between has moved out of it), down by name.
void PosixListingStack::FindWayBack(std::size_t child) {
  std::size_t target = 0;
  if (!NearestToFind(child, &target))
    return;
  const int fd = OpenAncestor(child, child - target);
  if (fd >= 0 && IsLevel(fd, target)) {
    Hold(target, fd);
    return;
  }
  if (fd >= 0)
    close(fd);
  // The way down needs two descriptors, and the child's is done with.
  if (levels_[child].Fd >= 0)
    CloseDescriptor(child);
  FindByName(target);
}

// The nearest level above `below` that has records left and no descriptor.
// False when there is none, or when a level that holds its descriptor comes
// first: the way back from that one reaches those above it.
bool PosixListingStack::NearestToFind(std::size_t below, std::size_t* found) const {
  for (std::size_t up = below; up-- > 0;) {
    if (levels_[up].Fd >= 0)
      return false;
    if (HasRecordsLeft(up)) {
      *found = up;
      return true;
    }
  }
  return false;
}

// The directory `steps` levels above the one `levels_[from]` lists, through
// ".."; -1 when it cannot be opened. A long climb takes several opens; each
// closes what it climbed from at once (`from`'s own descriptor after the
// first), so that the way back needs no more than two descriptors.
int PosixListingStack::OpenAncestor(std::size_t from, std::size_t steps) {
  constexpr std::size_t kStepsPerOpen = 1000; // "/.." each: well within PATH_MAX
  const int start = levels_[from].Fd;
  int opened = start;
  while (steps > 0) {
    const std::size_t now = std::min(steps, kStepsPerOpen);
    std::string path("..");
    for (std::size_t i = 1; i < now; ++i)
      path += "/..";
    const int next = OpenOrEnd(opened, path.c_str(), kOpenDirectory, opened == start ? -1 : opened);
    if (opened == start) {
      if (now < steps)
        CloseDescriptor(from);
    } else {
      close(opened);
    }
    if (next < 0)
      return -1;
    opened = next;
    steps -= now;
  }
  return opened;
}

// Opens `levels_[target]` again by the names the walk took down to it: from
// the nearest level above it that holds a descriptor or, failing that, from
// the top opened again by its path, each level on the way checked to be the
// directory it was. A level that is not, or cannot be opened, has moved or
// vanished: it adds nothing more, nor do the levels below it down to
// `target`, which only its name led to; the nearest level above it with
// records left is then looked for in the same way.
void PosixListingStack::FindByName(std::size_t target) {
  for (;;) {
    std::size_t base = target;
    while (base > 0 && levels_[base - 1].Fd < 0)
      --base;
    int fd = -1;
    std::size_t at = base;
    for (; at <= target; ++at) {
      // The first open is from a level's descriptor or by path; each later
      // one from the directory just checked, which it then closes.
      const bool first = at == base;
      const int from = !first ? fd : at == 0 ? AT_FDCWD : levels_[at - 1].Fd;
      const char* name = at == 0 ? topPath_.c_str() : names_.data() + levels_[at].NameStart;
      const int next =
          OpenOrEnd(from, name, at == 0 ? kOpenDirectory : kOpenSubdirectory, first ? -1 : fd);
      if (!first)
        close(fd);
      fd = next;
      if (fd >= 0 && !IsLevel(fd, at)) {
        close(fd);
        fd = -1;
      }
      if (fd < 0)
        break;
    }
    if (fd >= 0) {
      Hold(target, fd);
      return;
    }
    for (std::size_t i = at; i <= target; ++i)
      DropRecordsLeft(i);
    if (!NearestToFind(at, &target))
      return;
  }
}

// True when the open directory `fd` is the one `levels_[index]` lists.
bool PosixListingStack::IsLevel(int fd, std::size_t index) const {
  DirectoryId found;
  return levels_[index].IdKnown && IdentifyDirectory(fd, &found) && found == levels_[index].Id;
}

void PosixListingStack::Hold(std::size_t index, int fd) {
  levels_[index].Fd = fd;
  ++held_;
  firstHeld_ = std::min(firstHeld_, index);
}

void PosixListingStack::CloseDescriptor(std::size_t index) {
  reader_.Close(index, levels_[index].Fd);
  levels_[index].Fd = -1;
  --held_;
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

// True when the records the reader holds for `levels_[index]` ask for
// enough stats to share. Fewer only get fewer as they are taken, so the
// count is made again only after the next read.
bool PosixListingStack::WorthSharing(std::size_t index) {
  Level& level = levels_[index];
  if (level.Sharing == Level::Worth::Unknown)
    level.Sharing =
        reader_.CountToAsk(index, kShareFrom) >= kShareFrom ? Level::Worth::Yes : Level::Worth::No;
  return level.Sharing == Level::Worth::Yes;
}

// Makes the next records of `levels_[index]`, the deepest, that the reader
// holds in memory one batch and takes their stats with the idle walkers;
// false when it holds none (they went to the kept region).
bool PosixListingStack::ShareStats(std::size_t index) {
  // What the batch leaves is counted again.
  levels_[index].Sharing = Level::Worth::Unknown;
  if (!reader_.HasRead(index))
    return false;
  if (!shared_) {
    // Sharing is an optimisation: without the memory for a batch this
    // stack asks its stats itself, as the one-thread walk does.
    try {
      shared_ = std::make_unique<SharedStats>();
    } catch (const std::bad_alloc&) {
      levels_[index].Sharing = Level::Worth::No;
      return false;
    }
  }
  shared_->Begin(levels_[index].Fd);
  const char* name = nullptr;
  bool listedAsDirectory = false;
  while (!shared_->Full() && reader_.NextRead(index, &name, &listedAsDirectory))
    shared_->Add(name, listedAsDirectory);
  helpers_->Offer(*shared_);
  while (shared_->DoSome()) {
  }
  helpers_->Withdraw(*shared_);
  sharedLevel_ = index;
  return true;
}

void PosixListingStack::DropShared(std::size_t index) {
  if (sharedLevel_ != index)
    return;
  shared_->Clear();
  sharedLevel_ = kNoBatch;
}

} // namespace tally
