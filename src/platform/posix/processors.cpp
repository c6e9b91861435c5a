// processors.cpp: the affinity mask, the cgroup CPU quota and a thread's
// wait for a processor.
#include "platform/posix/processors.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tally {
namespace {

unsigned AffinityProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A mount table's path field as it names the path: blanks, tabs, line
// feeds and backslashes in it are written as \ and three octal digits.
std::string Unescaped(const std::string& field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      path.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                       (field[i + 3] - '0')));
      i += 3;
    } else {
      path.push_back(field[i]);
    }
  }
  return path;
}

} // namespace

std::vector<std::string> CpuQuotaDirectories(const std::string& mountInfo,
                                             const std::string& cgroups) {
  std::vector<std::string> directories;
  // The process's cgroup v2 path: "0::/path" in /proc/self/cgroup.
  std::istringstream cgroupLines(cgroups);
  std::string cgroup;
  std::string line;
  while (std::getline(cgroupLines, line)) {
    if (line.rfind("0::/", 0) == 0)
      cgroup = line.substr(3);
  }
  if (cgroup.empty())
    return directories;
  // Each mount: ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...]
  // - TYPE SOURCE SUPER-OPTIONS. The hierarchy may be mounted anywhere
  // (hybrid hosts have it at /sys/fs/cgroup/unified), and only from a
  // cgroup below the root of the process's view (a container's).
  std::istringstream mounts(mountInfo);
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string value; fields >> value;)
      field.push_back(value);
    if (field.size() < 8)
      continue;
    std::size_t dash = 6;
    while (dash < field.size() && field[dash] != "-")
      ++dash;
    if (dash + 1 >= field.size() || field[dash + 1] != "cgroup2")
      continue;
    const std::string root = Unescaped(field[3]);
    const std::string mountPoint = Unescaped(field[4]);
    std::string below; // the cgroup's path below the mount's root, "" at it
    if (root == "/")
      below = cgroup == "/" ? std::string() : cgroup;
    else if (cgroup == root || cgroup.rfind(root + "/", 0) == 0)
      below = cgroup.substr(root.size());
    else
      continue;
    // A quota anywhere above the process limits it too.
    for (;;) {
      directories.push_back(mountPoint + below);
      if (below.empty())
        return directories;
      below.resize(below.rfind('/'));
    }
  }
  return directories;
}

unsigned ProcessorsOfQuota(const std::string& cpuMax) {
  std::istringstream fields(cpuMax);
  std::string quota;
  unsigned long long period = 0;
  if (!(fields >> quota >> period) || quota == "max" || period == 0)
    return 0;
  char* end = nullptr;
  const unsigned long long allowed = std::strtoull(quota.c_str(), &end, 10);
  if (end == quota.c_str() || *end != '\0' || allowed == 0)
    return 0;
  return static_cast<unsigned>(
      std::min<unsigned long long>((allowed + period - 1) / period, 1u << 16));
}

unsigned UsableProcessorsOnPosix() {
  unsigned usable = AffinityProcessors();
  for (const std::string& directory : CpuQuotaDirectories(ReadSmallFile("/proc/self/mountinfo"),
                                                          ReadSmallFile("/proc/self/cgroup"))) {
    const unsigned quota = ProcessorsOfQuota(ReadSmallFile(directory + "/cpu.max"));
    if (quota != 0)
      usable = std::min(usable, quota);
  }
  return std::max(usable, 1u);
}

bool ParseSchedulerTimes(std::string_view text, std::uint64_t* ran, std::uint64_t* waited) {
  std::uint64_t figures[2] = {};
  std::size_t at = 0;
  for (std::uint64_t& figure : figures) {
    while (at < text.size() && text[at] == ' ')
      ++at;
    const std::size_t first = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      const auto digit = static_cast<std::uint64_t>(text[at] - '0');
      if (figure > (UINT64_MAX - digit) / 10)
        return false;
      figure = figure * 10 + digit;
    }
    if (at == first || (at < text.size() && text[at] != ' ' && text[at] != '\n'))
      return false;
  }
  *ran = figures[0];
  *waited = figures[1];
  return true;
}

bool ReadThreadSchedule(std::uint64_t* ranMicroseconds, std::uint64_t* waitedMicroseconds) {
#if defined(__linux__)
  // Opened for each read, so that no descriptor stays open beside the
  // walk's listings.
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char buffer[96];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  std::uint64_t ran = 0;
  std::uint64_t waited = 0;
  if (got <= 0 ||
      !ParseSchedulerTimes(std::string_view(buffer, static_cast<std::size_t>(got)), &ran, &waited))
    return false;
  *ranMicroseconds = ran / 1000u;
  *waitedMicroseconds = waited / 1000u;
  return true;
#else
  (void)ranMicroseconds;
  (void)waitedMicroseconds;
  return false;
#endif
}

} // namespace tally
