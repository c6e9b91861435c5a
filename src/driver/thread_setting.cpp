// thread_setting.cpp: reading TALLY_THREADS.
#include "driver/thread_setting.h"

#include <algorithm>

#include "measure/walk.h"
#include "platform/errors.h"

namespace tally {

unsigned ParseThreadSetting(const std::string& setting) {
  if (setting.empty())
    return 0;
  const auto invalid = [&setting] {
    return RunError("invalid setting", "TALLY_THREADS=" + setting +
                                           " is not a number of threads (a whole number from 1)");
  };
  unsigned long long value = 0;
  for (const char c : setting) {
    if (c < '0' || c > '9')
      throw invalid();
    // "At most" a huge number of threads is at most the ceiling.
    value = std::min<unsigned long long>(value * 10 + static_cast<unsigned>(c - '0'), kMostThreads);
  }
  if (value == 0)
    throw invalid();
  return static_cast<unsigned>(value);
}

} // namespace tally
