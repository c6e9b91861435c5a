// listing_descriptors.cpp: the POSIX listing stack's descriptors: the
// budget they are held to, the shallowest levels giving theirs up, and
// asking the walk for room when the system has none to give.
#include "platform/posix/listing_stack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/posix/directory_opens.h"

namespace tally {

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
    // Its share of a parent goes first, then its shallowest levels.
    if (!LeaveSharedParent() && !GiveUpShallowest(parent)) {
      // Below a held top the parent, the only level that holds its
      // descriptor now, gives it up too, and the child is opened by its
      // names from the top: the top and one listing walk any depth.
      if (top_ != nullptr) {
        GiveUpLevel(parent);
        return OpenBelowTop(parent, name);
      }
      // Other walkers may hold what this one needs: they make room first,
      // and may have this stack give back all it holds meanwhile.
      if (!WaitForRoom(true))
        EndForWantOfDescriptors(code);
    }
    // Given back meanwhile: the parent is needed for the open, whether or
    // not it has records left.
    if (levels_[parent].Fd < 0)
      FindByName(parent);
    if (levels_[parent].Fd < 0)
      return -1;
    fd = openat(levels_[parent].Fd, name, kOpenSubdirectory);
  }
  return fd;
}

// True when `levels_[index]` holds its descriptor, opened again by name if
// the stack gave it back while it waited for room and it has records left;
// false when it has none, or cannot be found (it moved or vanished, and
// adds nothing more).
bool PosixListingStack::FoundAgain(std::size_t index) {
  if (levels_[index].Fd < 0 && HasRecordsLeft(index))
    FindByName(index);
  return levels_[index].Fd >= 0;
}

// openat(), except that a process out of descriptors waits for the room
// the walk can make, and where it can make none the walk ends. While it
// waits the stack holds no descriptor but its levels': `spare` (-1 for
// none), one that no level holds, is closed first, and the open then
// answers kStartAgain, as it does when the stack gave its levels back
// meanwhile (`at` may have been one of theirs): the caller starts its way
// again from what it still holds.
int PosixListingStack::OpenOrEnd(int at, const char* path, int flags, int spare) {
  int fd = openat(at, path, flags);
  while (fd < 0 && OutOfDescriptors(errno)) {
    const int code = errno;
    if (LeaveSharedParent()) {
      fd = openat(at, path, flags);
      continue;
    }
    const bool closedSpare = spare >= 0;
    if (closedSpare)
      close(spare);
    const std::uint64_t givenBack = givenBack_;
    if (!WaitForRoom(true))
      EndForWantOfDescriptors(code);
    if (closedSpare || givenBack != givenBack_)
      return kStartAgain;
    fd = openat(at, path, flags);
  }
  return fd;
}

// True when `device` holds a kernel file system (mounts.h). The mount table
// is opened like a listing: while the system has no descriptor to give,
// the levels above `levels_[index]`, the deepest, give theirs up and the walk
// makes room, and where none can be made the walk ends. Reading listings on
// may reuse the buffer that holds `entry`'s name, so it is kept meanwhile.
bool PosixListingStack::OnKernelDevice(std::size_t index, std::uint64_t device,
                                       DirectoryEntry* entry) {
  DeviceKind kind = kernelDevices_.KindOf(device);
  while (kind == DeviceKind::NoDescriptor) {
    const int code = errno;
    if (lookedUp_.data() != entry->Name.data()) {
      lookedUp_.assign(entry->Name);
      entry->Name = lookedUp_;
    }
    reader_.SetAside(index);
    // The table's open needs no level: one given back meanwhile is found
    // again at its next entry.
    if (!LeaveSharedParent() && !GiveUpShallowest(index) && !WaitForRoom(true))
      EndForWantOfDescriptors(code);
    kind = kernelDevices_.KindOf(device);
  }
  // Where the table cannot be read at all, nothing tells: the file counts.
  return kind == DeviceKind::Kernel;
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
  top_.reset();
}

// Takes the descriptor of the shallowest level that holds one, never that
// of `parent`, which the next open needs. False when there is none.
bool PosixListingStack::GiveUpShallowest(std::size_t parent) {
  firstHeld_ = std::max(firstHeld_, pinned_);
  while (firstHeld_ < parent && levels_[firstHeld_].Fd < 0)
    ++firstHeld_;
  if (firstHeld_ >= parent)
    return false;
  GiveUpLevel(firstHeld_++);
  return true;
}

// Closes the descriptor of `levels_[index]`, after reading the rest of its
// listing into the kept stack. Nothing of the listing may need the
// descriptor again but the stats and opens of its entries, which the way
// back provides. The kept regions lie in the order of their levels: one
// given up after deeper ones (a top that gives its descriptor back) goes
// in before theirs.
void PosixListingStack::GiveUpLevel(std::size_t index) {
  Level& level = levels_[index];
  if (!level.AtEnd) {
    std::size_t at = kept_.size();
    for (std::size_t deeper = index + 1; deeper < levels_.size(); ++deeper) {
      if (levels_[deeper].HasKept) {
        at = levels_[deeper].KeptStart;
        break;
      }
    }
    const std::size_t end = kept_.size();
    reader_.ReadToEnd(index, level.Fd, kept_);
    const std::size_t length = kept_.size() - end;
    if (at != end) {
      std::rotate(kept_.begin() + static_cast<std::ptrdiff_t>(at),
                  kept_.begin() + static_cast<std::ptrdiff_t>(end), kept_.end());
      for (std::size_t deeper = index + 1; deeper < levels_.size(); ++deeper) {
        Level& moved = levels_[deeper];
        if (moved.HasKept) {
          moved.KeptStart += length;
          moved.KeptBegin += length;
          moved.KeptEnd += length;
        }
      }
    }
    level.HasKept = true;
    level.AtEnd = true;
    level.KeptStart = at;
    level.KeptBegin = at;
    level.KeptEnd = at + length;
  }
  CloseDescriptor(index);
}

void PosixListingStack::Hold(std::size_t index, int fd) {
  levels_[index].Fd = fd;
  ++held_;
  firstHeld_ = std::min(firstHeld_, index);
}

// The held top's descriptor, where a level lists through it, stays open.
void PosixListingStack::CloseDescriptor(std::size_t index) {
  // The names handed over from it keep their share of its parent's
  // descriptor; the stack lets go of its own with the level's.
  if (index == sharedFrom_)
    LeaveSharedParent();
  if (top_ != nullptr && levels_[index].Fd == top_->Fd)
    reader_.Release(index);
  else
    reader_.Close(index, levels_[index].Fd);
  levels_[index].Fd = -1;
  --held_;
}

} // namespace tally
