// directory_opens.h: how the parts of the POSIX listing stack open a
// directory and tell which directory a descriptor lists.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include "platform/platform.h"

namespace tally {

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Below the top: a directory that has been swapped for a link since it was
// listed fails to open rather than lead elsewhere.
constexpr int kOpenSubdirectory = kOpenDirectory | O_NOFOLLOW;

inline bool OutOfDescriptors(int code) {
  return code == EMFILE || code == ENFILE;
}

// Opens the directory `path`, names separated by '/', below the open
// directory `at`, following no link on the way where the system can tell
// (Linux 5.6 and later: a directory swapped for a link since it was listed
// fails to open, as below the top; elsewhere only the last name is held to
// that, and the caller checks that the directory is the one it was).
inline int OpenDirectoryBelow(int at, const char* path) {
#if defined(__linux__) && defined(SYS_openat2)
  static std::atomic<bool> withoutOpenat2{false};
  if (!withoutOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kOpenSubdirectory);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, at, path, &how, sizeof how);
    // A kernel before openat2, or a sandbox that refuses it.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
      return static_cast<int>(fd);
    withoutOpenat2.store(true, std::memory_order_relaxed);
  }
#endif
  return openat(at, path, kOpenSubdirectory);
}

// The device and inode of the open directory `fd` (or, with `below`, of
// that entry of it, a link not followed: ".." its parent); false if unknown.
//
// An open directory's own identity is asked of what the system holds for
// it, without a word to the file's server (Linux): its device and inode
// number are fixed while it is open, and on a share or a FUSE volume whose
// attributes are never cached a plain fstat is one more round trip for
// every directory walked, on top of the open's own (of about eight calls a
// directory of two files costs there). A name below it is looked up anew.
inline bool IdentifyDirectory(int fd, DirectoryId* id, const char* below = nullptr) {
#if defined(__linux__) && defined(STATX_INO) && defined(AT_STATX_DONT_SYNC)
  if (below == nullptr) {
    struct statx held {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &held) == 0 &&
        (held.stx_mask & STATX_INO) != 0) {
      // Encoded as stat's st_dev is, which the files' devices are compared with.
      id->Volume = static_cast<std::uint64_t>(makedev(held.stx_dev_major, held.stx_dev_minor));
      id->Object = static_cast<std::uint64_t>(held.stx_ino);
      return true;
    }
  }
#endif
  struct stat info {};
  if ((below == nullptr ? fstat(fd, &info) : fstatat(fd, below, &info, AT_SYMLINK_NOFOLLOW)) != 0)
    return false;
  id->Volume = static_cast<std::uint64_t>(info.st_dev);
  id->Object = static_cast<std::uint64_t>(info.st_ino);
  return true;
}

// True when the open directory `fd` lies on a volume whose inode numbers
// last only while something holds the directory: FUSE's are the kernel's
// handles for its nodes, given anew once a node has been let go (as every
// one of a stack that gave back all it held has been).
inline bool NumbersLastOnlyWhileHeld(int fd) {
#if defined(__linux__)
  constexpr std::uint64_t kFuseMagic = 0x65735546;
  struct statfs info {};
  return fstatfs(fd, &info) == 0 && static_cast<std::uint64_t>(info.f_type) == kFuseMagic;
#else
  static_cast<void>(fd);
  return false;
#endif
}

} // namespace tally
