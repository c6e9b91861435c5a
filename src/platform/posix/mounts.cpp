// mounts.cpp: kernel file systems below the measured path, by the
// type of a directory opened there or by the mount table for a file mount.
// Only Linux has them; elsewhere nothing is one.
#include "platform/posix/mounts.h"

#include <string>

#if defined(__linux__)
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
// The whole of /proc/self/mountinfo; empty when it cannot be read.
std::string ReadMountTable() {
  std::string table;
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return table;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      // A table cut short could miss the very mount asked about.
      if (got < 0)
        table.clear();
      break;
    }
    table.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return table;
}

bool IsKernelDevice(std::uint64_t device) {
  char name[32];
  const dev_t dev = static_cast<dev_t>(device);
  std::snprintf(name, sizeof name, "%u:%u", major(dev), minor(dev));
  return IsKernelFileSystemName(FileSystemTypeOf(ReadMountTable(), name));
}
#else
bool IsKernelDevice(std::uint64_t /*device*/) {
  return false;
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

bool KernelDevices::Holds(std::uint64_t device) {
  for (const auto& [known, kernel] : known_) {
    if (known == device)
      return kernel;
  }
  const bool kernel = IsKernelDevice(device);
  known_.emplace_back(device, kernel);
  return kernel;
}

} // namespace tally
