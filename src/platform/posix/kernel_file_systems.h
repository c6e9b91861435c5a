// kernel_file_systems.h: the Linux file systems whose files are views of the
// running kernel, not data on a disk.
//
// A walk that reaches one of them through a mount point below the measured
// path skips it, whether a directory or a single file is mounted there:
// their "files" claim sizes that take no space anywhere (/proc/kcore alone
// claims the whole address space), and some of them hold more entries than
// any walk could finish. Named directly, they are measured.
#pragma once

#include <cstdint>
#include <string_view>

namespace tally {

struct KernelFileSystem {
  std::uint64_t Magic;   // statfs f_type
  std::string_view Name; // as the mount table spells it
};

// tmpfs, devtmpfs, ramfs, FUSE and network file systems hold real data and
// are not among them.
constexpr KernelFileSystem kKernelFileSystems[] = {
    {0x9fa0, "proc"},            // processes and kernel state
    {0x62656572, "sysfs"},       // devices and drivers, a graph of links
    {0x27e0eb, "cgroup"},        // control groups (version 1)
    {0x63677270, "cgroup2"},     // control groups (unified)
    {0x64626720, "debugfs"},     // kernel debugging knobs
    {0x74726163, "tracefs"},     // the tracing interface
    {0x73636673, "securityfs"},  // security modules' state
    {0x6165676c, "pstore"},      // crash records kept by firmware
    {0xcafe4a11, "bpf"},         // pinned BPF objects
    {0x42494e4d, "binfmt_misc"}, // registered executable formats
    {0x1cd1, "devpts"},          // pseudo-terminal devices
    {0xf97cff8c, "selinuxfs"},   // SELinux policy and state
    {0x62656570, "configfs"},    // kernel objects configured from user space
    {0x65735543, "fusectl"},     // FUSE connections' controls
    {0xde5e81e4, "efivarfs"},    // firmware variables
    {0x19800202, "mqueue"},      // POSIX message queues
    {0x6e736673, "nsfs"},        // namespaces (the files of /proc/PID/ns, /run/netns)
};

// True when `type`, a statfs f_type, is one of those file systems.
constexpr bool IsKernelFileSystem(std::uint64_t type) {
  for (const KernelFileSystem& known : kKernelFileSystems) {
    if (type == known.Magic)
      return true;
  }
  return false;
}

// True when `name`, a type as the mount table gives it, is one of them.
constexpr bool IsKernelFileSystemName(std::string_view name) {
  for (const KernelFileSystem& known : kKernelFileSystems) {
    if (name == known.Name)
      return true;
  }
  return false;
}

} // namespace tally
