// mounts.h: what a POSIX walk asks about the file systems mounted
// below the measured path: whether a directory it opened is the top of a
// kernel file system, and whether a file on another device than its
// directory (a file mount) lies on one.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tally {

// True when the open directory `fd` is the top of a kernel file system
// (kernel_file_systems.h). Always false where the system cannot say.
bool IsKernelFileSystemTop(int fd);

// The file system type of the first mount of device `device` ("major:minor")
// in `table`, text in the form of /proc/self/mountinfo; empty when no mount
// of it is listed.
std::string_view FileSystemTypeOf(std::string_view table, std::string_view device);

// The devices of one walk's file mounts, each looked up once in the mount
// table (never by opening the file) and remembered. One per listing stack.
class KernelDevices {
public:
  // True when `device`, a stat st_dev, holds a kernel file system. False
  // where the mount table cannot be read or does not list it.
  bool Holds(std::uint64_t device);

private:
  std::vector<std::pair<std::uint64_t, bool>> known_;
};

} // namespace tally
