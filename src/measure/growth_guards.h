// growth_guards.h: what the processors tell an automatic walk before it
// tries more walkers: whether they were to spare, and whether more walkers
// would only take them from other programs. The rate decides (growth.h);
// these guard it, from whichever figures the system gives.
#pragma once

#include <cstdint>

#include "measure/growth.h"

namespace tally {

inline std::uint64_t Since(std::uint64_t now, std::uint64_t before) {
  return now > before ? now - before : 0;
}

enum class Processors : std::uint8_t {
  Untold,  // the system gives neither figure
  TooSoon, // the figures did not move since the last look
  Spare,   // a walker that is ready to run finds a processor
  Short,   // walkers wait for processors
};

// Whether processors were to spare over the last looks, by whichever
// figure the system gives, with `lately` brought up to this look.
Processors ProcessorsSince(const GrowthSample& sample, ProcessorsLately* lately);

// Whether more walkers would take processors from other programs, over a
// window of `passed` microseconds in which the process used `used`.
bool BusyElsewhere(Processors processors, const GrowthSample& sample,
                   const ProcessorsLately& lately, std::uint64_t used, std::uint64_t passed);

// Whether a try may begin: more walkers would have work, and they would not
// take processors from other programs.
bool MayTry(const GrowthSample& sample, bool busyElsewhere, std::uint64_t used,
            std::uint64_t passed);

// The `Lately` of a walk's first look (see FirstGrowthState).
ProcessorsLately FirstLately(const ProcessorTimes& atStart);

} // namespace tally
