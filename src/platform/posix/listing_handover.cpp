// listing_handover.cpp: the POSIX listing stack's listings handed to and
// taken from other stacks: opened, or as a name below a parent whose
// descriptor the names handed over from it share.
#include "platform/posix/listing_stack.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/directory_opens.h"

namespace tally {

// How a parent whose subdirectories wait to be opened is found again by
// name, and what it was: the same for every name below it.
struct ParentWay {
  std::shared_ptr<PosixHeldTop> Top; // null without one: from the path
  std::string TopPath;
  // The names from the measured path down to the parent, each ending with a
  // zero byte.
  std::vector<char> Names;
  DirectoryId Id;
  bool IdKnown = false;
};

// The parent's descriptor that its names share: one for all of them,
// closed by whichever thread lets go of it last.
struct ParentDescriptor {
  int Fd = -1;
  ParentDescriptor() = default;
  ParentDescriptor(const ParentDescriptor&) = delete;
  ParentDescriptor& operator=(const ParentDescriptor&) = delete;
  ~ParentDescriptor() {
    if (Fd >= 0)
      close(Fd);
  }
};

class PosixDetachedListing final : public DetachedListing {
public:
  PosixDetachedListing(int fd, const DirectoryId& id, bool idKnown)
      : Fd(fd), Id(id), IdKnown(idKnown) {}
  PosixDetachedListing(std::shared_ptr<const ParentWay> way,
                       std::shared_ptr<ParentDescriptor> parent, std::string_view name)
      : Name(name), Way(std::move(way)), Parent(std::move(parent)) {}
  ~PosixDetachedListing() override {
    if (Fd >= 0)
      close(Fd);
  }
  bool GiveBack() override {
    if (Parent != nullptr) {
      Parent.reset();
      return true;
    }
    if (Fd < 0)
      return false;
    close(Fd);
    Fd = -1;
    return true;
  }
  bool Unopened() const { return Way != nullptr; }

  // Opened: its descriptor (-1 once given back) and identity, and the way
  // to it by name: the held top (or, without one, the measured path) and
  // the names below it, each ending with a zero byte.
  int Fd = -1;
  DirectoryId Id;
  bool IdKnown = false;
  std::shared_ptr<PosixHeldTop> Top;
  std::string TopPath;
  std::vector<char> Names;
  // Unopened: its name, the way to its parent and the parent's descriptor
  // (null once given back).
  std::string Name;
  std::shared_ptr<const ParentWay> Way;
  std::shared_ptr<ParentDescriptor> Parent;
};

std::unique_ptr<DetachedListing> PosixListingStack::Detach(ListingHandle listing) {
  const auto index = static_cast<std::size_t>(listing);
  Level& level = levels_[index];
  auto detached = std::make_unique<PosixDetachedListing>(level.Fd, level.Id, level.IdKnown);
  // The receiver's way back by name: this stack's own, and the names of its
  // levels down to this one.
  detached->Top = top_;
  detached->TopPath = topPath_;
  detached->Names.reserve(topNames_.size() + names_.size());
  detached->Names.assign(topNames_.begin(), topNames_.end());
  detached->Names.insert(detached->Names.end(), names_.begin(), names_.end());
  // Nothing has been read from it yet, so the reader holds nothing of it.
  reader_.Pop();
  names_.resize(level.NameStart);
  levels_.pop_back();
  --held_;
  firstHeld_ = std::min(firstHeld_, levels_.size());
  return detached;
}

// The duplicate costs no round trip on any file system, and one for the
// whole level where each name would otherwise hold a descriptor of its own
// or find its parent again by name. Where it does not fit in this stack's
// share, or the system has none to give, nothing is handed over: the walker
// opens the subdirectory itself.
std::unique_ptr<DetachedListing> PosixListingStack::DetachUnopened(ListingHandle parent,
                                                                   std::string_view name) {
  const auto index = static_cast<std::size_t>(parent);
  const Level& level = levels_[index];
  if (level.Fd < 0)
    return nullptr;
  if (sharedFrom_ != index) {
    LeaveSharedParent();
    if (held_ >= budget_)
      return nullptr;
    auto way = std::make_shared<ParentWay>();
    way->Top = top_;
    way->TopPath = topPath_;
    way->Names.reserve(topNames_.size() + names_.size());
    way->Names.assign(topNames_.begin(), topNames_.end());
    way->Names.insert(way->Names.end(), names_.begin(), names_.end());
    way->Id = level.Id;
    way->IdKnown = level.IdKnown;
    auto descriptor = std::make_shared<ParentDescriptor>();
    descriptor->Fd = fcntl(level.Fd, F_DUPFD_CLOEXEC, 0);
    if (descriptor->Fd < 0)
      return nullptr;
    sharedWay_ = std::move(way);
    sharedDescriptor_ = std::move(descriptor);
    sharedFrom_ = index;
    ++held_;
  }
  return std::make_unique<PosixDetachedListing>(sharedWay_, sharedDescriptor_, name);
}

bool PosixListingStack::LeaveSharedParent() {
  if (sharedFrom_ == kNoLevel)
    return false;
  sharedWay_.reset();
  sharedDescriptor_.reset();
  sharedFrom_ = kNoLevel;
  --held_;
  return true;
}

ListingHandle PosixListingStack::Adopt(std::unique_ptr<DetachedListing> detached) {
  auto& mine = static_cast<PosixDetachedListing&>(*detached);
  if (mine.Unopened())
    return AdoptUnopened(mine);
  Level level;
  level.Fd = mine.Fd;
  level.Id = mine.Id;
  level.IdKnown = mine.IdKnown;
  // What may fail to allocate comes first: until the stack has a place for
  // the level, `detached` owns the descriptor and closes it on the way out.
  levels_.reserve(levels_.size() + 1);
  reader_.Push(level.Fd);
  mine.Fd = -1;
  top_ = std::move(mine.Top);
  topPath_ = std::move(mine.TopPath);
  topNames_ = std::move(mine.Names);
  // Without a held top no path leads back to it: it never gives its
  // descriptor up, and the way back by name starts from it.
  pinned_ = top_ != nullptr ? 0 : 1;
  levels_.push_back(level);
  // One given back while it waited is found again by name at its first
  // entry, like any level given back.
  if (level.Fd >= 0)
    ++held_;
  return 0;
}

// Opens the subdirectory relative to its parent's shared descriptor, as
// OpenListing opens one (not through a link swapped in since it was listed;
// a kernel file system's top adds nothing). Without that descriptor (given
// back while it waited, or none to open with), it is found again by name
// and its parent checked to be the directory it was, as a level given back
// is.
ListingHandle PosixListingStack::AdoptUnopened(PosixDetachedListing& name) {
  const ParentWay& way = *name.Way;
  top_ = way.Top;
  topPath_ = way.TopPath;
  topNames_ = way.Names; // to the parent, for OpenTopAgain
  // As for a top handed over opened: without a held top it is pinned.
  pinned_ = top_ != nullptr ? 0 : 1;
  int fd = -1;
  bool belowTop = top_ != nullptr;
  for (;;) {
    if (name.Parent != nullptr) {
      fd = openat(name.Parent->Fd, name.Name.c_str(), kOpenSubdirectory);
      if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
        break;
      name.Parent.reset();
      continue;
    }
    // Below a held top, in one open by the names from it (no link followed
    // on the way), the parent then checked through "..": one descriptor
    // besides the top, as any level is found again.
    if (belowTop) {
      fd = OpenBelowTop(0, name.Name.c_str());
      const bool tooLong = fd < 0 && errno == ENAMETOOLONG;
      if (fd >= 0 && !IsDirectory(fd, way.IdKnown, way.Id, Reached::ByName, "..")) {
        close(fd);
        fd = -1;
      }
      if (!tooLong)
        break;
      belowTop = false; // names too long for one open: level by level
      continue;
    }
    const int parent = OpenTopAgain();
    if (parent == kStartAgain)
      continue;
    if (parent < 0)
      break;
    if (!IsDirectory(parent, way.IdKnown, way.Id,
                     top_ != nullptr ? Reached::ByName : Reached::FromPath)) {
      close(parent);
      break;
    }
    fd = OpenOrEnd(parent, name.Name.c_str(), kOpenSubdirectory, parent);
    if (fd == kStartAgain)
      continue;
    close(parent);
    break;
  }
  name.Parent.reset();
  if (fd < 0)
    return kNoListing;
  topNames_.insert(topNames_.end(), name.Name.begin(), name.Name.end());
  topNames_.push_back('\0');
  Level level;
  level.Fd = fd;
  level.IdKnown = IdentifyDirectory(fd, &level.Id);
  if (EntersKernelFileSystem(fd, level, way.IdKnown, way.Id)) {
    close(fd);
    return kNoListing;
  }
  PushLevel(level);
  return 0;
}

} // namespace tally
