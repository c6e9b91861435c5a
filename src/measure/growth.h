// growth.h: how many walkers an automatic parallel walk should have, decided
// from one sample of how the walk went since the last look.
//
// A pure decision: the parallel walk (work_sharing.h) reads the clocks and
// counts its walkers, and starts whatever walkers this answers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tally {

// What the walk saw since its last look. A plain struct, so that a new
// signal is one more field.
struct GrowthSample {
  std::uint64_t Passed = 0;        // microseconds of the monotonic clock
  std::uint64_t ProcessorTime = 0; // microseconds the process ran in them
  std::size_t Processors = 1;      // those the walk may use
  // Every walker has work (idle walkers that help with a listing's shared
  // work have work too).
  bool AllBusy = false;
  // A directory waits in the queue, or shared work is on offer.
  bool WorkWaits = false;
  std::size_t Walkers = 0; // the walk has now
  std::size_t Ceiling = 1; // the most it may have
};

// How many walkers the walk should have after `sample`: `sample.Walkers`
// when it should not grow, never more than `sample.Ceiling`.
std::size_t WalkersWanted(const GrowthSample& sample);

} // namespace tally
