// mounts.cpp: kernel file systems below the measured path, by the
// type of a directory opened there or by the mount table for a file mount.
// Only Linux has them; elsewhere nothing is one.
#include "platform/posix/mounts.h"

#include <string>

#if defined(__linux__)
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include "platform/posix/kernel_file_systems.h"

namespace tally {
namespace {

#if defined(__linux__)
// The whole of /proc/self/mountinfo into `table`, read on the heap (a
// table of thousands of mounts is large, and a walk may run on a small
// stack). False, `table` emptied, when it cannot be read; errno then holds
// the failure.
bool ReadMountTable(std::string& table) {
  table.clear();
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  constexpr std::size_t kChunk = 16 * 1024;
  bool read = true;
  for (;;) {
    const std::size_t had = table.size();
    table.resize(had + kChunk);
    const ssize_t got = ::read(fd, &table[had], kChunk);
    table.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got <= 0) {
      // A table cut short could miss the very mount asked about.
      read = got == 0;
      break;
    }
  }
  const int code = errno;
  close(fd);
  if (!read)
    table.clear();
  errno = code;
  return read;
}

DeviceKind KindOfDevice(std::uint64_t device) {
  std::string table;
  if (!ReadMountTable(table))
    return errno == EMFILE || errno == ENFILE ? DeviceKind::NoDescriptor : DeviceKind::Unknown;
  char name[32];
  const dev_t dev = static_cast<dev_t>(device);
  std::snprintf(name, sizeof name, "%u:%u", major(dev), minor(dev));
  return IsKernelFileSystemName(FileSystemTypeOf(table, name)) ? DeviceKind::Kernel
                                                               : DeviceKind::Other;
}
#else
DeviceKind KindOfDevice(std::uint64_t /*device*/) {
  return DeviceKind::Other;
}
#endif

} // namespace

#if defined(__linux__)
bool IsKernelFileSystemTop(int fd) {
  struct statfs info {};
  return fstatfs(fd, &info) == 0 && IsKernelFileSystem(static_cast<std::uint64_t>(info.f_type));
}
#else
bool IsKernelFileSystemTop(int /*fd*/) {
  return false;
}
#endif

std::string_view FileSystemTypeOf(std::string_view table, std::string_view device) {
  // Each line: ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...]
  // - TYPE SOURCE SUPER-OPTIONS. Blanks inside paths are written as \040,
  // so a blank always ends a field.
  while (!table.empty()) {
    const std::size_t lineEnd = table.find('\n');
    std::string_view line = table.substr(0, lineEnd);
    table = lineEnd == std::string_view::npos ? std::string_view() : table.substr(lineEnd + 1);
    bool dashSeen = false;
    for (int field = 0; !line.empty(); ++field) {
      const std::size_t blank = line.find(' ');
      const std::string_view value = line.substr(0, blank);
      line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
      if (field == 2 && value != device)
        break;
      if (dashSeen)
        return value;
      dashSeen = field > 5 && value == "-";
    }
  }
  return std::string_view();
}

DeviceKind KernelDevices::KindOf(std::uint64_t device) {
  for (const auto& [known, kernel] : known_) {
    if (known == device)
      return kernel ? DeviceKind::Kernel : DeviceKind::Other;
  }
  const DeviceKind kind = KindOfDevice(device);
  if (kind == DeviceKind::Kernel || kind == DeviceKind::Other)
    known_.emplace_back(device, kind == DeviceKind::Kernel);
  return kind;
}

} // namespace tally
