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

// What the mount table says of a device.
enum class DeviceKind : std::uint8_t {
  Kernel, // it holds a kernel file system
  Other,  // it holds another file system, or the table does not list it
  // The table could not be opened for want of descriptors: the caller makes
  // room and asks again, as for any other open.
  NoDescriptor,
  Unknown, // the table cannot be read (no /proc, a failed read)
};

// The devices of one walk's file mounts, each looked up in the mount table
// (never by opening the file). Only answers the table gave are remembered,
// once per device: one that could not be had is asked again at the next
// file on that device. One per listing stack.
class KernelDevices {
public:
  // The kind of `device`, a stat st_dev. With NoDescriptor, errno holds
  // the open's error.
  DeviceKind KindOf(std::uint64_t device);

private:
  std::vector<std::pair<std::uint64_t, bool>> known_;
};

} // namespace tally
