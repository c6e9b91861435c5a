// growth.cpp: the rule by which an automatic parallel walk grows.
#include "measure/growth.h"

#include <algorithm>

namespace tally {

// Grows the walk by half while every walker has work and the process used
// less than half the processors' time since the last look, for then the
// walkers mostly wait in the system, where more of them keep more requests
// in flight.
std::size_t WalkersWanted(const GrowthSample& sample) {
  if (!sample.AllBusy || !sample.WorkWaits ||
      sample.ProcessorTime * 2 >= sample.Passed * sample.Processors)
    return sample.Walkers;
  return std::min(sample.Ceiling, sample.Walkers + std::max<std::size_t>(sample.Walkers / 2, 1));
}

} // namespace tally
