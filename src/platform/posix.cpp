// posix.cpp: the platform on Linux and other POSIX systems.
//
// The walk is fd-relative: each listing is opened with openat() from its
// parent's descriptor, so no PATH_MAX bounds the depth of a tree. On Linux
// the listing is read with getdents64 into one shared read buffer; when the
// walk descends, whatever the parent has not consumed yet is moved onto a
// spill stack in a compact form (a type byte, the name, a zero byte), so a
// level costs only the names it has left to deliver. d_type spares the stat
// of plain directories; every other entry costs one fstatat.
//
// A walk holds at most a budget of directory descriptors, whatever the
// depth. Past it (or when the system has no descriptor to give), the
// shallowest levels give theirs up: the rest of their listing is read to
// the end and kept in the same compact form, and when the walk comes back to
// such a level it is opened again through ".." and checked to be the same
// directory. Trees within the budget never pay for this.
//
// Inside a tree a symbolic link is a file of its own size and never leads
// anywhere; a path named by the user is still resolved by the system. A
// kernel file system mounted below the measured path adds nothing.
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include <dirent.h>

// Linux lists directories with getdents64; every other system, and a Linux
// build configured with TALLY_PORTABLE_LISTING (so that this path is tested
// here too), with readdir.
#if defined(__linux__) && !defined(TALLY_PORTABLE_LISTING)
#define TALLY_LISTING_GETDENTS 1
#else
#define TALLY_LISTING_GETDENTS 0
#endif

#if defined(__linux__)
#include <sys/syscall.h>
#include <sys/vfs.h>
#endif

#include "platform/errors.h"
#include "platform/kernel_file_systems.h"

namespace tally {
namespace {

[[noreturn]] void ThrowErrno(int code) {
  throw IoError(code, std::strerror(code));
}

char DigitGroupSeparatorFromLocale() {
  std::setlocale(LC_NUMERIC, "");
  const char* separator = std::localeconv()->thousands_sep;
  // Exactly one byte is used as it is; an empty or multi-byte separator
  // (the C locale's, or a narrow no-break space) gives the comma.
  return separator != nullptr && separator[0] != '\0' && separator[1] == '\0' ? separator[0] : ',';
}

// The most directory descriptors a walk holds at once. A few hundred are
// more levels than ordinary trees have, so they never give one up; half the
// soft limit leaves the rest to the standard streams, a response file and
// whatever the process inherited. The limit is the user's and is left as it is.
std::size_t DescriptorBudget() {
  constexpr rlim_t kMost = 256;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return kMost;
  return static_cast<std::size_t>(std::clamp<rlim_t>(limit.rlim_cur / 2, 2, kMost));
}

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Below the top: a directory that has been swapped for a link since it was
// listed fails to open rather than lead elsewhere.
constexpr int kOpenSubdirectory = kOpenDirectory | O_NOFOLLOW;

// A record that has left the system's buffer, on either listing path: a type
// byte, the name and its zero byte. "." and ".." are left out, as the walk
// never wants them.
constexpr char kKeptDirectory = 'd'; // the listing says directory
constexpr char kKeptOther = '?';     // anything else, unknown included: to be asked

void Keep(std::vector<char>& store, const char* name, bool listedAsDirectory) {
  if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
    return;
  store.push_back(listedAsDirectory ? kKeptDirectory : kKeptOther);
  store.insert(store.end(), name, name + std::strlen(name) + 1);
}

// The record at `*at` of `store`; moves `*at` past it.
void TakeKept(const std::vector<char>& store, std::size_t* at, const char** name,
              bool* listedAsDirectory) {
  const char* record = store.data() + *at;
  *listedAsDirectory = record[0] == kKeptDirectory;
  *name = record + 1;
  *at += 2 + std::strlen(record + 1);
}

#if TALLY_LISTING_GETDENTS
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};
constexpr std::size_t kReadBufferSize = 64 * 1024;
#else
bool ListedAsDirectory(const dirent* record) {
#if defined(DT_DIR)
  return record->d_type == DT_DIR;
#else
  (void)record; // no d_type here (Solaris, AIX): every entry is asked
  return false;
#endif
}
#endif

// One open listing. Its records come, in order, from the system's buffer or
// the spill, then from the kept region, then from the system again. A deep
// chain has one per level, so the fields are packed (72 bytes).
struct Level {
  int Fd = -1; // -1 while the level has given its descriptor up
  bool IdKnown = false;
  bool AtEnd = false; // the system has delivered the whole listing (or failed)
  // Records read but not yet taken live either in the shared read buffer
  // (the deepest level only) or, after a descent, in this level's region of
  // the spill (getdents64 only).
  bool InSpill = false;
  // The rest of the listing, read to its end when the level first gave its
  // descriptor up, is a region of the kept stack.
  bool HasKept = false;
  DirectoryId Id;
#if TALLY_LISTING_GETDENTS
  std::size_t Begin = 0; // next record: offset into the read buffer or the spill
  std::size_t End = 0;
  std::size_t SpillStart = 0; // where this level's region of the spill begins
#else
  DIR* Stream = nullptr; // null once the descriptor is given up
#endif
  std::size_t KeptStart = 0;
  std::size_t KeptBegin = 0;
  std::size_t KeptEnd = 0;
};

class PosixPlatform final : public Platform {
public:
  PosixPlatform(int argc, char** argv) {
    conventions_.Separator = '/';
    conventions_.HasDriveParts = false;
    conventions_.SplitCommandLine = false;
    conventions_.LineFeedEndsLine = true;
    conventions_.DigitGroupSeparator = DigitGroupSeparatorFromLocale();
    conventions_.ResponseReadSize = 64 * 1024;
    argument1_ = argc > 1 ? argv[1] : "";
    // A reader that has gone away must show as a failed write, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    budget_ = DescriptorBudget();
#if TALLY_LISTING_GETDENTS
    readBuffer_.resize(kReadBufferSize);
#endif
  }

  const PlatformConventions& Conventions() const override {
    return conventions_;
  }

  std::string FullPathName(const std::string& path) override {
    if (!path.empty() && path[0] == '/')
      return path;
    std::string cwd(4096, '\0');
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE)
        return std::string();
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd + "/" + path;
  }

  bool QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                           std::uint32_t* sectorsPerCluster) override {
    struct statvfs info {};
    if (statvfs(volume.c_str(), &info) != 0)
      return false;
    const unsigned long unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    if (unit > 0xFFFFFFFFul)
      return false;
    *bytesPerSector = static_cast<std::uint32_t>(unit);
    *sectorsPerCluster = 1;
    return true;
  }

  bool FindPlainFile(const std::string& path, std::int64_t* size) override {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
      return false;
    *size = info.st_size;
    return true;
  }

  bool IsExistingDirectory(const std::string& path) override {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

  ListingHandle OpenListing(const std::string& directoryPath, ListingHandle parent,
                            std::string_view name) override {
    const int fd = parent == kNoListing ? open(directoryPath.c_str(), kOpenDirectory)
                                        : OpenChild(static_cast<std::size_t>(parent), name);
    if (fd < 0)
      return kNoListing;
    Level level;
    level.Fd = fd;
    // Every directory is identified once, here: the walk compares the
    // identities for loops, a change of device marks a mount point, and the
    // way back through ".." checks that it found the same directory.
    level.IdKnown = IdentifyDirectory(fd, &level.Id);
    if (parent != kNoListing && IsKernelMountPoint(At(parent), level)) {
      close(fd);
      return kNoListing;
    }
#if TALLY_LISTING_GETDENTS
    if (parent != kNoListing)
      SpillUnconsumed(At(parent));
    level.SpillStart = spill_.size();
#else
    level.Stream = fdopendir(fd);
    if (level.Stream == nullptr) {
      close(fd);
      return kNoListing;
    }
#endif
    levels_.push_back(level);
    ++held_;
    return static_cast<ListingHandle>(levels_.size() - 1);
  }

  bool NextEntry(ListingHandle listing, DirectoryEntry* entry) override {
    Level& level = At(listing);
    for (;;) {
      const char* name = nullptr;
      bool listedAsDirectory = false;
      // Without a descriptor a level has nothing left: the way back has
      // opened every level that has.
      if (level.Fd < 0 || !NextRecord(level, &name, &listedAsDirectory))
        return false;
      if (Describe(level.Fd, name, listedAsDirectory, entry))
        return true;
      // Gone before it could be looked at: it adds nothing.
    }
  }

  bool IdentifyListing(ListingHandle listing, DirectoryId* id) override {
    const Level& level = At(listing);
    *id = level.Id;
    return level.IdKnown;
  }

  void CloseListing(ListingHandle listing) override {
    const auto index = static_cast<std::size_t>(listing);
    Level& level = levels_[index];
    if (level.Fd >= 0 && index > 0 && levels_[index - 1].Fd < 0)
      FindWayBack(index);
    if (level.Fd >= 0)
      CloseDescriptor(level);
#if TALLY_LISTING_GETDENTS
    spill_.resize(level.SpillStart);
#endif
    if (level.HasKept)
      kept_.resize(level.KeptStart);
    levels_.pop_back();
    firstHeld_ = std::min(firstHeld_, levels_.size());
  }

  int OpenInput(const std::string& name) override {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      ThrowErrno(errno);
    return fd;
  }

  std::size_t ReadInput(int input, char* buffer, std::size_t capacity) override {
    for (;;) {
      const ssize_t got = read(input, buffer, capacity);
      if (got >= 0)
        return static_cast<std::size_t>(got);
      if (errno != EINTR)
        ThrowErrno(errno);
    }
  }

  void CloseInput(int input) override {
    if (close(input) != 0)
      ThrowErrno(errno);
  }

  std::string RawCommandLine() override {
    return argument1_;
  }

  void WriteLine(std::string_view text) override {
    std::string line(text);
    line.push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t wrote = write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (wrote < 0 && errno == EINTR)
        continue;
      if (wrote <= 0)
        ThrowErrno(wrote < 0 ? errno : EIO);
      done += static_cast<std::size_t>(wrote);
    }
  }

private:
  Level& At(ListingHandle listing) {
    return levels_[static_cast<std::size_t>(listing)];
  }

  // The device and inode of the open directory `fd`; false if unknown.
  static bool IdentifyDirectory(int fd, DirectoryId* id) {
    struct stat info {};
    if (fstat(fd, &info) != 0)
      return false;
    id->Volume = static_cast<std::uint64_t>(info.st_dev);
    id->Object = static_cast<std::uint64_t>(info.st_ino);
    return true;
  }

  // Opens the subdirectory `name` of `levels_[parent]`, the deepest level.
  // The shallowest levels give their descriptors up first when the budget is
  // reached, and again while the system has none to give. -1 when the
  // directory cannot be opened.
  int OpenChild(std::size_t parent, std::string_view name) {
    // `name` is the parent's record, so it is zero-terminated.
    const char* childName = name.data();
    if (held_ >= budget_) {
      childName = SetAside(parent, name);
      while (held_ >= budget_ && GiveUpShallowest(parent)) {
      }
    }
    int fd = openat(levels_[parent].Fd, childName, kOpenSubdirectory);
    while (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      // Fewer than the budget are to be had: hold no more than now.
      budget_ = std::max<std::size_t>(held_, 2);
      if (childName == name.data())
        childName = SetAside(parent, name);
      if (!GiveUpShallowest(parent))
        break;
      fd = openat(levels_[parent].Fd, childName, kOpenSubdirectory);
    }
    return fd;
  }

  // Makes levels ready to give their descriptors up, which reads their
  // listings to the end: that grows the kept stack, which may hold `name`,
  // and on Linux uses the read buffer, which may hold the parent's records.
  // Returns the name to open from now on.
  const char* SetAside(std::size_t parent, std::string_view name) {
    childName_.assign(name.data(), name.size());
#if TALLY_LISTING_GETDENTS
    SpillUnconsumed(levels_[parent]);
#else
    (void)parent;
#endif
    return childName_.c_str();
  }

  // Takes the descriptor of the shallowest level that holds one, never that
  // of `parent`, which the next open needs. False when there is none.
  bool GiveUpShallowest(std::size_t parent) {
    while (firstHeld_ < parent && levels_[firstHeld_].Fd < 0)
      ++firstHeld_;
    if (firstHeld_ >= parent)
      return false;
    Level& level = levels_[firstHeld_++];
    if (!level.AtEnd) {
      // Nothing of the listing may need the descriptor again but the stats
      // and opens of its entries, which the way back provides.
      level.HasKept = true;
      level.KeptStart = kept_.size();
      ReadToEnd(level);
      level.AtEnd = true;
      level.KeptBegin = level.KeptStart;
      level.KeptEnd = kept_.size();
    }
    CloseDescriptor(level);
    return true;
  }

  // `levels_[child]`, about to close, holds the last descriptor below levels
  // that have given theirs up. Opens the nearest of them that has records
  // left through ".." from it, and checks that it is the directory it was.
  // When it is not, or cannot be opened (the tree was moved or removed
  // meanwhile), there is no way back to any of them: what they have left
  // adds nothing, as for a directory that vanished. May close the child's
  // descriptor itself.
  void FindWayBack(std::size_t child) {
    std::size_t up = child;
    do {
      --up;
    } while (up > 0 && !HasRecordsLeft(levels_[up]));
    Level& level = levels_[up];
    if (!HasRecordsLeft(level))
      return;
    const int fd = OpenAncestor(levels_[child], child - up);
    if (fd >= 0) {
      DirectoryId found;
      if (level.IdKnown && IdentifyDirectory(fd, &found) && found == level.Id) {
        level.Fd = fd;
        ++held_;
        firstHeld_ = up;
        return;
      }
      close(fd);
    }
    for (std::size_t i = 0; i <= up; ++i)
      DropRecordsLeft(levels_[i]);
  }

  // The directory `steps` levels above the one `from` lists, through "..";
  // -1 when it cannot be opened. A long climb takes several opens; each
  // closes what it climbed from at once (`from`'s own descriptor after the
  // first), so that the way back needs no more than two descriptors.
  int OpenAncestor(Level& from, std::size_t steps) {
    constexpr std::size_t kStepsPerOpen = 1000; // "/.." each: well within PATH_MAX
    int opened = from.Fd;
    while (steps > 0) {
      const std::size_t now = std::min(steps, kStepsPerOpen);
      std::string path("..");
      for (std::size_t i = 1; i < now; ++i)
        path += "/..";
      const int next = openat(opened, path.c_str(), kOpenDirectory);
      if (opened == from.Fd) {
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

  void CloseDescriptor(Level& level) {
#if TALLY_LISTING_GETDENTS
    close(level.Fd);
#else
    // A level opened again on the way back has a descriptor and no stream.
    if (level.Stream != nullptr)
      closedir(level.Stream);
    else
      close(level.Fd);
    level.Stream = nullptr;
#endif
    level.Fd = -1;
    --held_;
  }

  // Records not yet taken, of a level that is not the deepest.
  static bool HasRecordsLeft(const Level& level) {
#if TALLY_LISTING_GETDENTS
    if (level.Begin != level.End)
      return true;
#endif
    return level.KeptBegin != level.KeptEnd || !level.AtEnd;
  }

  static void DropRecordsLeft(Level& level) {
#if TALLY_LISTING_GETDENTS
    level.Begin = level.End;
#endif
    level.KeptBegin = level.KeptEnd;
    level.AtEnd = true;
  }

  // True when `child`, just opened below `parent`, is the top of a kernel
  // file system mounted there. Only a change of device costs the query, so
  // a walk pays it once per mount point crossed, never per entry.
  static bool IsKernelMountPoint(const Level& parent, const Level& child) {
#if defined(__linux__)
    if (!parent.IdKnown || !child.IdKnown || parent.Id.Volume == child.Id.Volume)
      return false;
    struct statfs info {};
    return fstatfs(child.Fd, &info) == 0 &&
           IsKernelFileSystem(static_cast<std::uint64_t>(info.f_type));
#else
    (void)parent;
    (void)child;
    return false;
#endif
  }

  // Fills `entry` for the record `name` of the directory `fd`; false when the
  // entry is gone. `listedAsDirectory`: the listing itself says directory,
  // which spares the stat; any other type, unknown included, is asked. A
  // symbolic link is never followed inside a tree: it counts as a file of
  // its own size, wherever it leads.
  static bool Describe(int fd, const char* name, bool listedAsDirectory, DirectoryEntry* entry) {
    entry->Name = name;
    entry->Size = 0;
    // A bind mount shows no mark of its own, so any directory may lead back
    // to an ancestor.
    entry->MayLoop = true;
    if (listedAsDirectory) {
      entry->Kind = EntryKind::Directory;
      return true;
    }
    struct stat info; // filled by the call; left uninitialised, as it is asked for every entry
    if (fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (S_ISDIR(info.st_mode)) {
      entry->Kind = EntryKind::Directory;
      return true;
    }
    entry->Kind = EntryKind::File;
    entry->MayLoop = false;
    entry->Size = info.st_size;
    return true;
  }

#if TALLY_LISTING_GETDENTS
  // The next record of `level`; false at the end or on a failed read.
  bool NextRecord(Level& level, const char** name, bool* listedAsDirectory) {
    for (;;) {
      if (level.Begin != level.End) {
        if (level.InSpill) {
          TakeKept(spill_, &level.Begin, name, listedAsDirectory);
          return true;
        }
        auto* record = reinterpret_cast<LinuxDirent64*>(readBuffer_.data() + level.Begin);
        level.Begin += record->d_reclen;
        *name = record->d_name;
        *listedAsDirectory = record->d_type == DT_DIR;
        return true;
      }
      if (level.InSpill) {
        // This level's spilled records are used up.
        spill_.resize(level.SpillStart);
        level.InSpill = false;
      }
      if (level.KeptBegin != level.KeptEnd) {
        TakeKept(kept_, &level.KeptBegin, name, listedAsDirectory);
        return true;
      }
      if (level.AtEnd)
        return false;
      const long got = syscall(SYS_getdents64, level.Fd, readBuffer_.data(), readBuffer_.size());
      if (got <= 0) {
        level.AtEnd = true;
        return false;
      }
      level.Begin = 0;
      level.End = static_cast<std::size_t>(got);
    }
  }

  // Moves the records that `parent` has not consumed from the read buffer,
  // which its child is about to take over, onto the spill stack.
  void SpillUnconsumed(Level& parent) {
    if (parent.InSpill || parent.Begin == parent.End)
      return;
    parent.SpillStart = spill_.size();
    for (std::size_t at = parent.Begin; at < parent.End;) {
      const auto* record = reinterpret_cast<const LinuxDirent64*>(readBuffer_.data() + at);
      Keep(spill_, record->d_name, record->d_type == DT_DIR);
      at += record->d_reclen;
    }
    parent.Begin = parent.SpillStart;
    parent.End = spill_.size();
    parent.InSpill = true;
  }

  // Reads what the system has not yet delivered of `level` onto the kept
  // stack; a failed read ends the listing there.
  void ReadToEnd(const Level& level) {
    for (;;) {
      const long got = syscall(SYS_getdents64, level.Fd, readBuffer_.data(), readBuffer_.size());
      if (got <= 0)
        return;
      for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        const auto* record = reinterpret_cast<const LinuxDirent64*>(readBuffer_.data() + at);
        Keep(kept_, record->d_name, record->d_type == DT_DIR);
        at += record->d_reclen;
      }
    }
  }

  std::vector<char> readBuffer_;
  std::vector<char> spill_;
#else
  // The next record of `level`; false at the end or when reading fails. A
  // stream is not read again after either: past a failed readdir it may
  // deliver entries twice or skip some.
  bool NextRecord(Level& level, const char** name, bool* listedAsDirectory) {
    if (!level.AtEnd) {
      if (const dirent* record = readdir(level.Stream)) {
        *name = record->d_name;
        *listedAsDirectory = ListedAsDirectory(record);
        return true;
      }
      level.AtEnd = true;
    }
    if (level.KeptBegin == level.KeptEnd)
      return false;
    TakeKept(kept_, &level.KeptBegin, name, listedAsDirectory);
    return true;
  }

  void ReadToEnd(const Level& level) {
    while (const dirent* record = readdir(level.Stream))
      Keep(kept_, record->d_name, ListedAsDirectory(record));
  }
#endif

  PlatformConventions conventions_;
  std::string argument1_;
  std::vector<Level> levels_;
  // Records of levels that have given their descriptors up, deepest last.
  std::vector<char> kept_;
  std::size_t budget_ = 0;    // the most descriptors the open levels hold
  std::size_t held_ = 0;      // descriptors the open levels hold now
  std::size_t firstHeld_ = 0; // levels below it hold none
  std::string childName_;     // a name set aside while levels give theirs up
};

} // namespace

std::unique_ptr<Platform> CreateSystemPlatform(int argc, char** argv) {
  return std::make_unique<PosixPlatform>(argc, argv);
}

} // namespace tally
