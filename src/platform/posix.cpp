// posix.cpp: the platform on Linux and other POSIX systems.
//
// The walk is fd-relative: each listing is opened with openat() from its
// parent's descriptor, so no PATH_MAX bounds the depth of a tree. On Linux
// the listing is read with getdents64 into one shared read buffer; when the
// walk descends, whatever the parent has not consumed yet is moved onto a
// spill stack, so memory stays flat however deep the tree is. d_type spares
// the stat of plain directories; every other entry costs one fstatat.
//
// Inside a tree a symbolic link is a file of its own size and never leads
// anywhere; a path named by the user is still resolved by the system. A
// kernel file system mounted below the measured path adds nothing.
#include "platform/platform.h"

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

// A deep tree holds one descriptor per level, so allow as many as we may.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

#if defined(__linux__)
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};
constexpr std::size_t kReadBufferSize = 64 * 1024;
#endif

struct Level {
  int Fd = -1;
  bool IdKnown = false;
  DirectoryId Id;
#if defined(__linux__)
  // Unconsumed records live either in the shared read buffer (the deepest
  // level only) or, after a descent, in this level's region of the spill.
  bool InSpill = false;
  std::size_t Begin = 0; // next record: offset into the read buffer or the spill
  std::size_t End = 0;
  std::size_t SpillStart = 0; // where this level's region of the spill begins
  bool AtEnd = false;
#else
  DIR* Stream = nullptr;
#endif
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
    RaiseOpenFileLimit();
#if defined(__linux__)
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
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // `name` is the d_name of the parent's record, so it is zero-terminated.
    // A named top is resolved; below it, a directory that has been swapped
    // for a link since it was listed fails to open rather than lead elsewhere.
    const int fd = parent == kNoListing ? open(directoryPath.c_str(), kFlags)
                                        : openat(At(parent).Fd, name.data(), kFlags | O_NOFOLLOW);
    if (fd < 0)
      return kNoListing;
    Level level;
    level.Fd = fd;
    // Every directory is identified once, here: the walk compares the
    // identities for loops, and a change of device marks a mount point.
    struct stat info {};
    if (fstat(fd, &info) == 0) {
      level.IdKnown = true;
      level.Id.Volume = static_cast<std::uint64_t>(info.st_dev);
      level.Id.Object = static_cast<std::uint64_t>(info.st_ino);
    }
    if (parent != kNoListing && IsKernelMountPoint(At(parent), level)) {
      close(fd);
      return kNoListing;
    }
#if defined(__linux__)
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
    return static_cast<ListingHandle>(levels_.size() - 1);
  }

  bool NextEntry(ListingHandle listing, DirectoryEntry* entry) override {
    Level& level = At(listing);
    for (;;) {
      const char* name = nullptr;
      unsigned char type = 0;
      if (!NextRecord(level, &name, &type))
        return false;
      if (Describe(level.Fd, name, type, entry))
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
    Level& level = At(listing);
#if defined(__linux__)
    close(level.Fd);
    spill_.resize(level.SpillStart);
#else
    closedir(level.Stream);
#endif
    levels_.pop_back();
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
  // entry is gone. A symbolic link is never followed inside a tree: it counts
  // as a file of its own size, wherever it leads.
  static bool Describe(int fd, const char* name, unsigned char type, DirectoryEntry* entry) {
    entry->Name = name;
    entry->Size = 0;
    // A bind mount shows no mark of its own, so any directory may lead back
    // to an ancestor.
    entry->MayLoop = true;
    if (type == DT_DIR) {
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

#if defined(__linux__)
  // The next raw record of `level`; false at the end or on a failed read.
  bool NextRecord(Level& level, const char** name, unsigned char* type) {
    if (level.Begin == level.End) {
      if (level.InSpill) {
        // This level's spilled records are used up; read afresh.
        spill_.resize(level.SpillStart);
        level.InSpill = false;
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
    char* base = level.InSpill ? spill_.data() : readBuffer_.data();
    auto* record = reinterpret_cast<LinuxDirent64*>(base + level.Begin);
    level.Begin += record->d_reclen;
    *name = record->d_name;
    *type = record->d_type;
    return true;
  }

  // Moves the records that `parent` has not consumed from the read buffer,
  // which its child is about to take over, onto the spill stack.
  void SpillUnconsumed(Level& parent) {
    if (parent.InSpill || parent.Begin == parent.End)
      return;
    parent.SpillStart = spill_.size();
    spill_.insert(spill_.end(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(parent.Begin),
                  readBuffer_.begin() + static_cast<std::ptrdiff_t>(parent.End));
    parent.End = spill_.size();
    parent.Begin = parent.SpillStart;
    parent.InSpill = true;
  }

  std::vector<char> readBuffer_;
  std::vector<char> spill_;
#else
  static bool NextRecord(Level& level, const char** name, unsigned char* type) {
    errno = 0;
    const dirent* record = readdir(level.Stream);
    if (record == nullptr)
      return false;
    *name = record->d_name;
    *type = record->d_type;
    return true;
  }
#endif

  PlatformConventions conventions_;
  std::string argument1_;
  std::vector<Level> levels_;
};

} // namespace

std::unique_ptr<Platform> CreateSystemPlatform(int argc, char** argv) {
  return std::make_unique<PosixPlatform>(argc, argv);
}

} // namespace tally
