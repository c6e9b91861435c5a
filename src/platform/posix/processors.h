// processors.h: how many processors a POSIX process may run on, and how
// long a thread waits for one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// A thread's nanoseconds on a processor and ready to run but waiting for
// one, from a text in the form of Linux's /proc/PID/schedstat ("<on a
// processor> <waiting> <timeslices>"); false when it does not hold them.
bool ParseSchedulerTimes(std::string_view text, std::uint64_t* ran, std::uint64_t* waited);

// Microseconds that the calling thread has so far spent on a processor and
// ready to run but waiting for one (Linux's /proc/thread-self/schedstat);
// false, and nothing set, where the system does not tell.
bool ReadThreadSchedule(std::uint64_t* ranMicroseconds, std::uint64_t* waitedMicroseconds);

} // namespace tally
