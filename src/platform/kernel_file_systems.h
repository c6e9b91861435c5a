// kernel_file_systems.h: the Linux file systems whose files are views of the
// running kernel, not data on a disk.
//
// A walk that reaches one of them through a mount point below the measured
// path skips it: their "files" claim sizes that take no space anywhere
// (/proc/kcore alone claims the whole address space), and some of them hold
// more entries than any walk could finish. Named directly, they are measured.
#pragma once

#include <cstdint>

namespace tally {

// True when `type`, a statfs f_type, is one of those file systems. tmpfs,
// devtmpfs, ramfs, FUSE and network file systems hold real data and are not.
constexpr bool IsKernelFileSystem(std::uint64_t type) {
  constexpr std::uint64_t kKernelFileSystems[] = {
      0x9fa0,     // proc: processes and kernel state
      0x62656572, // sysfs: devices and drivers, a graph of links
      0x27e0eb,   // cgroup: control groups (version 1)
      0x63677270, // cgroup2: control groups (unified)
      0x64626720, // debugfs: kernel debugging knobs
      0x74726163, // tracefs: the tracing interface
      0x73636673, // securityfs: security modules' state
      0x6165676c, // pstore: crash records kept by firmware
      0xcafe4a11, // bpf: pinned BPF objects
      0x42494e4d, // binfmt_misc: registered executable formats
      0x1cd1,     // devpts: pseudo-terminal devices
      0xf97cff8c, // selinuxfs: SELinux policy and state
      0x62656570, // configfs: kernel objects configured from user space
      0x65735543, // fusectl: FUSE connections' controls
      0xde5e81e4, // efivarfs: firmware variables
      0x19800202, // mqueue: POSIX message queues
  };
  for (const std::uint64_t known : kKernelFileSystems) {
    if (type == known)
      return true;
  }
  return false;
}

} // namespace tally
