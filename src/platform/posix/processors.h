// processors.h: how many processors a POSIX process may run on.
#pragma once

#include <string>
#include <vector>

namespace tally {

// The processors in this process's affinity mask, lowered by a cgroup v2 CPU
// quota (cpu.max of its cgroup and of every cgroup above it); at least 1.
unsigned UsableProcessorsOnPosix();

// The directories whose cpu.max limits a process, deepest first: its cgroup
// v2 directory and those above it, as far as the hierarchy is mounted, found
// from texts in the form of /proc/self/mountinfo and /proc/self/cgroup.
// Empty when no cgroup2 mount shows the process's cgroup.
std::vector<std::string> CpuQuotaDirectories(const std::string& mountInfo,
                                             const std::string& cgroups);

// The processors that a cgroup v2 cpu.max text allows ("max 100000" or
// "<quota> <period>"), rounded up; 0 when it sets no limit or cannot be read.
unsigned ProcessorsOfQuota(const std::string& cpuMax);

} // namespace tally
