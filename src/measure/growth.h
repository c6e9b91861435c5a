// growth.h: how many walkers an automatic parallel walk should have, decided
// from one sample of how the walk went since the last look.
//
// A pure decision: the parallel walk (work_sharing.h) reads the clocks and
// counts its walkers, and starts whatever walkers this answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tally {

// How the processors fared over the last looks, each look weighing a
// quarter less at every later one: the looking walkers' time on a processor,
// waiting for one and asleep (in the system or for a lock; where the system
// tells, as Linux does), or the machine's idle processor time and the time
// that passed (Windows). Microseconds.
struct ProcessorsLately {
  std::uint64_t Ran = 0;
  std::uint64_t Waited = 0;
  std::uint64_t Idle = 0;
  std::uint64_t Passed = 0;
  std::uint64_t Slept = 0;
};

// What the walk saw since its last look. A plain struct, so that a new
// signal is one more field.
struct GrowthSample {
  std::uint64_t Passed = 0; // microseconds of the monotonic clock
  // The processor times (platform.h) at the last look and now. A figure
  // that the system does not give is 0 in both. Now's thread times are
  // those of the walker that looks, since its own last look.
  ProcessorTimes Before;
  ProcessorTimes Now;
  // What the last answer gave, or FirstLately's at the first look.
  ProcessorsLately Lately;
  std::size_t Processors = 1; // those the walk may use
  // Every walker has work (idle walkers that help with a listing's shared
  // work have work too).
  bool AllBusy = false;
  // A directory waits in the queue, or shared work is on offer.
  bool WorkWaits = false;
  std::size_t Walkers = 0; // the walk has now
  std::size_t Ceiling = 1; // the most it may have
};

// The answer to one look.
struct Growth {
  // How many walkers the walk should have: the sample's `Walkers` when it
  // should not grow, never more than its `Ceiling`.
  std::size_t Walkers = 0;
  // False when too little happened since the last look for the system's
  // figures to tell anything: the walk keeps the last look's times as the
  // next sample's `Before`, so that the next look sees a longer span.
  bool Measured = true;
  // The next sample's `Lately`.
  ProcessorsLately Lately;
};

Growth WalkersWanted(const GrowthSample& sample);

// The `Lately` of a walk's first look, from the times read as its walkers
// start, on the thread that began the walk: its life so far (the walk's
// one-thread start among it; at most 20 ms of it, in proportion), so that
// one lucky look on a busy machine is not enough to grow.
ProcessorsLately FirstLately(const ProcessorTimes& atStart);

} // namespace tally
