// listing_way_back.cpp: the POSIX listing stack's held top of a parallel
// walk, and the way back to levels that gave their descriptors up: through
// "..", or down by name from the nearest level that holds one or from the
// held top.
#include "platform/posix/listing_stack.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/directory_opens.h"

namespace tally {

PosixHeldTop::~PosixHeldTop() {
  if (Fd < 0)
    return;
  close(Fd);
  if (Count != nullptr)
    Count->fetch_sub(1, std::memory_order_relaxed);
}

void PosixHeldTop::Hold(int fd) {
  Fd = fd;
  if (Count != nullptr)
    Count->fetch_add(1, std::memory_order_relaxed);
}

// Opens the top of a walk by its path; -1 when it cannot be listed. A stack
// of a parallel walk holds its descriptor as the held top too (getdents;
// with readdir a copy of it); where the system has none to give for a copy,
// the walk makes room, and where none can be made the walk ends.
int PosixListingStack::OpenTop(const std::string& path) {
  top_.reset();
  // Made first, so that a failed allocation leaves no descriptor open.
  std::shared_ptr<PosixHeldTop> top =
      room_ != nullptr ? std::make_shared<PosixHeldTop>(heldTops_) : nullptr;
  for (;;) {
    int fd = -1;
    // A stack that holds nothing has nothing to give back: never again.
    do
      fd = OpenOrEnd(AT_FDCWD, path.c_str(), kOpenDirectory, -1);
    while (fd == kStartAgain);
    if (fd < 0 || top == nullptr)
      return fd;
    const int held = PosixListingReader::LastingCopy(fd);
    if (held >= 0) {
      top->Hold(held);
      top_ = std::move(top);
      return fd;
    }
    const int code = errno;
    close(fd);
    if (!OutOfDescriptors(code))
      return -1;
    if (!WaitForRoom(true))
      EndForWantOfDescriptors(code);
  }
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
  if (fd >= 0 && IsLevel(fd, target, Reached::ThroughParent)) {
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
    int next = -1;
    if (top_ != nullptr) {
      // Below a held top the way down by name needs no descriptor more than
      // the one it opens: no waiting for room for this one.
      next = openat(opened, path.c_str(), kOpenDirectory);
      if (next < 0 && OutOfDescriptors(errno)) {
        if (opened != start)
          close(opened);
        return -1;
      }
    } else {
      next = OpenOrEnd(opened, path.c_str(), kOpenDirectory, opened == start ? -1 : opened);
      if (next == kStartAgain)
        return -1; // the way down by name starts from what is still held
    }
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
    std::size_t lost = 0;
    if (base == 0 && top_ != nullptr) {
      if (FindBelowTop(target, &lost))
        return;
      if (lost <= target) {
        for (std::size_t i = lost; i <= target; ++i)
          DropRecordsLeft(i);
        if (!NearestToFind(lost, &target))
          return;
        continue;
      }
      // Names too long for one open: level by level, as below.
    }
    int fd = -1;
    std::size_t at = base;
    bool startAgain = false;
    for (; at <= target; ++at) {
      // The first open is from a level's descriptor, the held top or by
      // path; each later one from the directory just checked, which it
      // then closes.
      const bool first = at == base;
      int next = -1;
      if (at == 0) {
        next = OpenTopAgain();
      } else {
        const int from = !first ? fd : levels_[at - 1].Fd;
        next = OpenOrEnd(from, names_.data() + levels_[at].NameStart, kOpenSubdirectory,
                         first ? -1 : fd);
        if (!first && next != kStartAgain)
          close(fd);
      }
      startAgain = next == kStartAgain;
      if (startAgain)
        break;
      fd = next;
      const Reached way = at == 0 && top_ == nullptr ? Reached::FromPath : Reached::ByName;
      if (fd >= 0 && !IsLevel(fd, at, way)) {
        close(fd);
        fd = -1;
      }
      if (fd < 0)
        break;
    }
    if (startAgain)
      continue;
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

// The top opened again by the way it was reached: from the held top or, in
// the one-thread walk, by its path, then, for a top handed over, the names
// below the measured path, each open from the one before (which it closes),
// so that no path length bounds it. Only the top itself is checked, by the
// caller; -1 when it cannot be opened, kStartAgain as OpenOrEnd answers it.
int PosixListingStack::OpenTopAgain() {
  int fd = top_ != nullptr ? OpenOrEnd(top_->Fd, ".", kOpenDirectory, -1)
                           : OpenOrEnd(AT_FDCWD, topPath_.c_str(), kOpenDirectory, -1);
  for (std::size_t at = 0; fd >= 0 && at < topNames_.size();) {
    const char* name = topNames_.data() + at;
    const int next = OpenOrEnd(fd, name, kOpenSubdirectory, fd);
    if (next == kStartAgain)
      return kStartAgain;
    close(fd);
    fd = next;
    at += std::strlen(name) + 1;
  }
  return fd;
}

// Opens, in one open from the held top, `levels_[index]` or, with `child`,
// its subdirectory of that name: the names from the top joined, so that it
// takes one descriptor however many levels between hold none. Where the
// system has none to give, the walk makes room, and where none can be made
// the walk ends. -1 (errno set) when it cannot be opened.
int PosixListingStack::OpenBelowTop(std::size_t index, const char* child) {
  pathBelowTop_.assign(topNames_.begin(), topNames_.end());
  if (index > 0) {
    const std::size_t start = levels_[index].NameStart;
    pathBelowTop_.append(names_.data(), start + std::strlen(names_.data() + start) + 1);
  }
  if (child != nullptr) {
    pathBelowTop_ += child;
    pathBelowTop_ += '\0';
  }
  std::replace(pathBelowTop_.begin(), pathBelowTop_.end(), '\0', '/');
  if (pathBelowTop_.empty())
    pathBelowTop_ = "./";
  pathBelowTop_.back() = '\0';
  for (;;) {
    const int fd = OpenDirectoryBelow(top_->Fd, pathBelowTop_.c_str());
    if (fd >= 0 || !OutOfDescriptors(errno))
      return fd;
    const int code = errno;
    if (LeaveSharedParent())
      continue;
    if (!WaitForRoom(true))
      EndForWantOfDescriptors(code);
  }
}

// Finds `levels_[target]`, above which no level holds its descriptor, again
// from the held top: true once it holds it. Otherwise `lost` is the
// shallowest level on the way that is not the directory it was (moved or
// vanished: it adds nothing more, nor do those below it down to `target`),
// or past `target` where the names are too long for one open. Each level is
// checked by an open of its own, so a search needs one descriptor at a time.
bool PosixListingStack::FindBelowTop(std::size_t target, std::size_t* lost) {
  const auto found = [this](std::size_t index, bool keep) {
    const int fd = OpenBelowTop(index, nullptr);
    const bool tooLong = fd < 0 && errno == ENAMETOOLONG;
    const bool same = fd >= 0 && IsLevel(fd, index, Reached::ByName);
    if (same && keep)
      Hold(index, fd);
    else if (fd >= 0)
      close(fd);
    return tooLong ? -1 : same ? 1 : 0;
  };
  const int answer = found(target, true);
  if (answer != 0) {
    *lost = target + 1;
    return answer > 0;
  }
  for (std::size_t at = 0; at < target; ++at) {
    const int level = found(at, false);
    if (level <= 0) {
      *lost = level < 0 ? target + 1 : at;
      return false;
    }
  }
  *lost = target;
  return false;
}

// Gives every level's descriptor up, the deepest's and the top level's too
// (the held top stays): the rest of each listing is kept, and each is found
// again by name when the walk comes back to it (NextEntry, OpenChild).
bool PosixListingStack::GiveBack() {
  if (held_ == 0)
    return false;
  ++givenBack_;
  reader_.SetAside(levels_.size() - 1);
  for (std::size_t index = 0; index < levels_.size(); ++index) {
    if (levels_[index].Fd >= 0)
      GiveUpLevel(index);
  }
  firstHeld_ = levels_.size();
  return true;
}

// True when the open directory `fd` is the one `levels_[index]` lists.
// Where inode numbers last only while held, one reached by name after its
// stack let go of it has a new number: it is taken for the one it was
// when on the same volume, as its name is all that is left to tell (a
// parent reached through ".." from a level still held keeps its number),
// but only by name from a descriptor held meanwhile: a top reached by its
// path again may be another directory that a link now leads to.
bool PosixListingStack::IsLevel(int fd, std::size_t index, Reached way) const {
  const Level& level = levels_[index];
  return IsDirectory(fd, level.IdKnown, level.Id, way);
}

bool PosixListingStack::IsDirectory(int fd, bool idKnown, const DirectoryId& id, Reached way,
                                    const char* below) {
  DirectoryId found;
  if (!idKnown || !IdentifyDirectory(fd, &found, below))
    return false;
  if (found == id)
    return true;
  return way == Reached::ByName && found.Volume == id.Volume && NumbersLastOnlyWhileHeld(fd);
}

} // namespace tally
