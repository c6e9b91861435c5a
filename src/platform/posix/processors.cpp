// processors.cpp: the affinity mask and the cgroup CPU quota.
#include "platform/posix/processors.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <unistd.h>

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

// The cgroup v2 path of this process ("0::/path" in /proc/self/cgroup).
std::string UnifiedCgroup() {
  std::istringstream lines(ReadSmallFile("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("0::", 0) == 0)
      return line.substr(3);
  }
  return std::string();
}

} // namespace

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
  std::string cgroup = UnifiedCgroup();
  if (!cgroup.empty() && cgroup[0] == '/') {
    // A quota anywhere above the process limits it too.
    for (;;) {
      const std::string directory = "/sys/fs/cgroup" + (cgroup == "/" ? std::string() : cgroup);
      const unsigned quota = ProcessorsOfQuota(ReadSmallFile(directory + "/cpu.max"));
      if (quota != 0)
        usable = std::min(usable, quota);
      if (cgroup == "/")
        break;
      const std::size_t cut = cgroup.rfind('/');
      cgroup = cut == 0 ? "/" : cgroup.substr(0, cut);
    }
  }
  return std::max(usable, 1u);
}

} // namespace tally
