// processors.h: how many processors a POSIX process may run on.
#pragma once

#include <string>

namespace tally {

// The processors in this process's affinity mask, lowered by a cgroup v2 CPU
// quota (cpu.max of its cgroup and of every cgroup above it); at least 1.
unsigned UsableProcessorsOnPosix();

// The processors that a cgroup v2 cpu.max text allows ("max 100000" or
// "<quota> <period>"), rounded up; 0 when it sets no limit or cannot be read.
unsigned ProcessorsOfQuota(const std::string& cpuMax);

} // namespace tally
