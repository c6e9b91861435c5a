// growth.h: how many walkers an automatic parallel walk should have, decided
// from how fast the walk gets through its tree as it tries more of them.
//
// A pure decision: the parallel walk (crew.h) reads the clocks and the
// walkers' counts, and starts, parks or wakes whatever walkers this answers.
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

// Where a walk stands in its tries of more walkers.
enum class GrowthPhase : std::uint8_t {
  Settling,       // walkers were just started or parked: this window is not counted
  Steady,         // the walkers kept: the window measures their rate
  SettlingForTry, // walkers were just added or woken for a try: not counted either
  Trying,         // the window measures whether the added walkers pay
};

// What the rule keeps from one look to the next; the walk stores the last
// answer's and hands it back with the next sample.
struct GrowthState {
  ProcessorsLately Lately;
  GrowthPhase Phase = GrowthPhase::Settling;
  // The window being gathered: microseconds, entries finished, processor
  // time used.
  std::uint64_t WindowPassed = 0;
  std::uint64_t WindowDelivered = 0;
  std::uint64_t WindowUsed = 0;
  // Entries a second over the last steady window (0: none measured yet),
  // and how far two steady windows in a row lately differed, in thousandths
  // of their rate (0: not known yet).
  double SteadyRate = 0;
  std::uint64_t Noise = 0;
  std::size_t Kept = 0; // the walkers a try falls back to
  // The walkers before the last kept try and their steady rate, until the
  // walkers it kept have settled (0: none).
  std::size_t Below = 0;
  double BelowRate = 0;
  // Microseconds of steady walking left before the next try, and the span
  // the next failed try waits; the step the next try adds.
  std::uint64_t Wait = 0;
  std::uint64_t Backoff = 0;
  std::size_t Step = 0;
  // The windows of the try so far, and their entries a second summed.
  std::size_t TryWindows = 0;
  double TryRates = 0;
  // The span before the last look was left out of its window (see
  // WalkersWanted).
  bool LeftOut = false;
  // The walkers started have had their first look, or settled.
  bool Begun = false;
  // No try has failed yet: each one doubles the walkers (see WalkersWanted).
  bool Doubling = true;
  // The last try of more walkers did not pay: the next try is of fewer
  // (where walkers wait for one server, as under Wine, fewer may do better).
  bool TryFewer = false;
  // The try under way parks walkers instead of adding them.
  bool Fewer = false;
};

// What the walk saw since its last look. A plain struct, so that a new
// signal is one more field.
struct GrowthSample {
  std::uint64_t Passed = 0;    // microseconds of the monotonic clock
  std::uint64_t Delivered = 0; // entries and paths the walkers finished meanwhile
  // The processor times (platform.h) at the last look and now. A figure
  // that the system does not give is 0 in both. Now's thread times are
  // those of the walker that looks, since its own last look.
  ProcessorTimes Before;
  ProcessorTimes Now;
  // What the last answer gave, or FirstGrowthState's at the first look.
  GrowthState State;
  std::size_t Processors = 1; // those the walk may use
  // Every walker at work has work (idle walkers that help with a listing's
  // shared work have work too).
  bool AllBusy = false;
  // A directory waits in the queue, or shared work is on offer.
  bool WorkWaits = false;
  // A listing offered shared work (its stats) since the last look.
  bool NewOffer = false;
  std::size_t Walkers = 0; // at work now (the parked ones not among them)
  // Walkers past `Walkers` that still walk: they park once out of work.
  std::size_t Unparked = 0;
  std::size_t Ceiling = 1; // the most it may have
};

// The answer to one look.
struct Growth {
  // How many walkers should be at work: the sample's `Walkers` while
  // nothing changes, more (or fewer) for a try, back to the kept ones after
  // a try that did not pay; never more than its `Ceiling`.
  std::size_t Walkers = 0;
  // False when too little happened since the last look for the system's
  // figures to tell anything: the walk keeps the last look's times and
  // counts as the next sample's `Before`, so that the next look sees a
  // longer span.
  bool Measured = true;
  // The next sample's `State`.
  GrowthState State;
};

Growth WalkersWanted(const GrowthSample& sample);

// The walk looks first this soon after it started its walkers, whether they
// keep their processors busy (microseconds): the crew samples then, and the
// rule decides at that look only once this much has passed.
constexpr std::uint64_t kFirstLook = 2000;

// The `State` of a walk's first look, from the times read as its walkers
// start, on the thread that began the walk: its life so far (the walk's
// one-thread start among it; at most 20 ms of it, in proportion), so that
// one lucky look on a busy machine is not enough to grow; `walkers` started.
GrowthState FirstGrowthState(const ProcessorTimes& atStart, std::size_t walkers);

} // namespace tally
