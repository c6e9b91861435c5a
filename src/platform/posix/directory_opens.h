// directory_opens.h: how the parts of the POSIX listing stack open a
// directory and tell which directory a descriptor lists.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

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

} // namespace tally
