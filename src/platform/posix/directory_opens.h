// directory_opens.h: how the parts of the POSIX listing stack open a
// directory and tell which directory a descriptor lists.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include "platform/platform.h"

namespace tally {

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Below the top: a directory that has been swapped for a link since it was
// listed fails to open rather than lead elsewhere.
constexpr int kOpenSubdirectory = kOpenDirectory | O_NOFOLLOW;

// The device and inode of the open directory `fd`; false if unknown.
inline bool IdentifyDirectory(int fd, DirectoryId* id) {
  struct stat info {};
  if (fstat(fd, &info) != 0)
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
