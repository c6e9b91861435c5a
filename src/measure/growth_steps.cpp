// growth_steps.cpp: the measures by which the growth rule decides (see
// growth_steps.h).
#include "measure/growth_steps.h"

#include <algorithm>
#include <cmath>

namespace tally {
namespace {

// Walkers that each use less than a processor's time over this are
// sleepers (see WalkersWanted).
constexpr std::uint64_t kSleepersShare = 8;
// The shortest tick in which a system counts processor time (Wine's), in
// microseconds.
constexpr std::uint64_t kShortestTick = 10000;

// Whether the looking walker slept all but 1 / kSleepersShare of its time
// lately, where the system tells its times (Linux).
bool LookingWalkerSlept(const ProcessorsLately& lately) {
  const std::uint64_t ready = lately.Ran + lately.Waited;
  return ready != 0 && ready * kSleepersShare < ready + lately.Slept;
}

} // namespace

// How far two rates differ, in thousandths of their mean.
std::uint64_t Differ(double a, double b) {
  const double mean = (a + b) / 2;
  if (mean <= 0)
    return 0;
  const double larger = std::max(a, b);
  const double smaller = std::min(a, b);
  return static_cast<std::uint64_t>((larger - smaller) * 1000 / mean);
}

// The gain a try must show, in thousandths, over `windows` windows: three
// times what the difference of its mean and the steady one's (two windows)
// is off by, with one window off by Noise / 1.13 (two windows differ by
// about 1.13 times what one is off by), and kLeastGain at least.
std::uint64_t Margin(const GrowthState& state, std::size_t windows) {
  const double offByOne = static_cast<double>(state.Noise) / 1.13;
  const double offBy = offByOne * std::sqrt(0.5 + 1 / static_cast<double>(windows));
  return std::max(kLeastGain, static_cast<std::uint64_t>(3 * offBy));
}

// Counts a steady window's rate and passes its time off the wait before the
// next try. True when the rate has settled: a window before it at the same
// walkers rose to it by less than the margin, or fell; the steady rate is
// then their mean. A walk whose rate
// still rises by itself (walkers just started finding work, a tree that
// turns cheaper) would credit a try with that rise; a rise is no noise
// either, and a fall is.
bool CountSteady(GrowthState& state, double rate, std::uint64_t passed) {
  const double before = state.SteadyRate;
  state.SteadyRate = rate;
  state.Wait = Since(state.Wait, passed);
  if (before <= 0 || rate * 1000 > before * static_cast<double>(1000 + Margin(state, 1)))
    return false;
  state.Noise = std::max(Differ(rate, before), state.Noise - state.Noise / 4);
  // A try is measured against the two together: one window's luck would
  // count against every try after it.
  state.SteadyRate = (rate + before) / 2;
  return true;
}

// The walkers a try adds after one that failed: a third more, and two at
// least beside two or more (one more of 4 is a rise that a window's noise
// hides). A try that
// pays in proportion is kept at a margin of a tenth or two, and one that
// does not costs few threads (under Wine, where more walkers only wait for
// its server, about 1 MB each).
std::size_t FirstStep(std::size_t walkers) {
  return std::max<std::size_t>(walkers / 3, std::min<std::size_t>(walkers, 2));
}

// Whether fewer walkers may deliver more: those between that use a part of
// a processor each, while processors are to spare, wait for something else
// and may wait for one another, at one server (Wine's). Walkers that keep
// their processors busy gain nothing from fewer; walkers on a machine whose
// processors other programs keep busy get a part of one for want of it;
// and walkers past as many as the processors, or that sleep nearly all the
// time (where the system tells), wait for a share or a disk: fewer of them
// deliver as much at best, which a try does not keep, and each such try
// would only cost (on a share, a fifth of a walk that was near its end).
bool FewerMayDoBetter(Processors processors, const GrowthSample& sample, std::uint64_t used,
                      std::uint64_t passed, const ProcessorsLately& lately) {
  return sample.Walkers > 1 && sample.Walkers <= sample.Processors &&
         processors == Processors::Spare &&
         !KeptProcessorsBusy(used, passed, sample.Walkers, lately) && !LookingWalkerSlept(lately);
}

// The walkers a try of fewer leaves at work: as many fewer as a try after
// one that failed would add, one at least.
std::size_t Fewer(std::size_t walkers) {
  return walkers - std::min(walkers - 1, FirstStep(walkers));
}

// Whether the walkers kept their processors busy over a window of `passed`
// microseconds in which the process used `used`: three quarters of the
// time each, or more (the process time is told on every system), or, where
// the system tells the looking walker's times, it was ready to run (on a
// processor or waiting for one) for three quarters of its time lately: on
// a machine whose processors other programs keep busy, walkers get a part
// of theirs, and each one more up to the processors gets its share too.
// Walkers that wait for a disk, a share or a server (Wine's) sleep.
bool KeptProcessorsBusy(std::uint64_t used, std::uint64_t passed, std::size_t walkers,
                        const ProcessorsLately& lately) {
  const std::uint64_t ready = lately.Ran + lately.Waited;
  return used * 4 >= passed * 3 * walkers || (ready != 0 && ready >= 3 * lately.Slept);
}

// How much of the rise in proportion to the walkers added, from `before`
// to `after` walkers, a rise of `gain` times is: 1 where each walker added
// delivers as much as each before it did.
double Paid(double gain, std::size_t before, std::size_t after) {
  const double added = static_cast<double>(after - before) / static_cast<double>(before);
  return (gain - 1) / added;
}

// The walkers the next try adds after one whose rate rose `gain` times: as
// many more as the walkers now while the rate rose in proportion to the
// walkers added, and fewer as it rose less (at least a quarter as many), so
// that the walk doubles while every walker pays (a share) and, near the
// count where more stop paying, tries past it by little: the walkers
// started stay within about twice that count.
std::size_t NextStep(double gain, std::size_t before, std::size_t after) {
  const double paid = std::min(std::max(Paid(gain, before, after), 0.25), 1.0);
  return std::max<std::size_t>(static_cast<std::size_t>(static_cast<double>(after) * paid), 1);
}

// Whether `walkers` that used `used` of processor time over `passed` sleep
// nearly all their time: the process used less than 1 / kSleepersShare of
// a processor for each, and not for want of one: where the system tells
// the looking walker's times (Linux), it slept as long; otherwise
// processors were to spare, and the time used was less than the shortest
// tick and not none. Windows counts processor time in ticks of 10 to 16
// ms: no tick in a span tells nothing, and one tick in its first look
// (kCoarseFirstLook) is more than sleepers use (under Wine, whose walkers
// each use a fifth of a processor, 4 walkers can show one tick in 32 ms),
// so there the walk tries its way up. (Under Wine on a waiting file system
// that serves 10 calls at once, 64 walkers took 58 s and 136-179 MiB, 4
// growing by tries 54 s and 36-42 MiB.) On a machine that other programs
// keep busy, every walker gets little of a processor.
bool Sleepers(Processors processors, const GrowthState& state, std::uint64_t used,
              std::uint64_t passed, std::size_t walkers) {
  if (used * kSleepersShare >= passed * walkers)
    return false;
  const ProcessorsLately& lately = state.Lately;
  if (lately.Ran + lately.Waited != 0)
    return LookingWalkerSlept(lately);
  return used != 0 && used < kShortestTick && processors == Processors::Spare;
}

// The window being gathered begins again.
void NewWindow(GrowthState& state) {
  state.WindowPassed = 0;
  state.WindowDelivered = 0;
  state.WindowUsed = 0;
}

namespace {

// Back at the `Kept` walkers after a try: the next one adds a third more.
void BackToKept(GrowthState& state) {
  state.Step = FirstStep(state.Kept);
  state.Phase = GrowthPhase::Settling;
  // The steady rate is measured again: the tree may have changed.
  state.SteadyRate = 0;
}

} // namespace

// After a try that did not pay, back at the `Kept` walkers: the next try
// waits twice as long as the last and adds a third more.
void FailedTry(GrowthState& state) {
  state.Doubling = false;
  state.Wait = state.Backoff;
  state.Backoff = std::min(state.Backoff * 2, kLongestBackoff);
  BackToKept(state);
}

// After a try of fewer walkers that delivered less, back at the `Kept`
// walkers: they are not too many after all, though a try of more did not
// pay, so the tree may have changed since; a try of more follows once
// their rate has settled, and the span to the one after it grows only if
// that one fails.
void FailedFewer(GrowthState& state) {
  state.Wait = 0;
  BackToKept(state);
}

// After a try of fewer walkers that delivered more: the walk goes on
// with them, measured from the try's rate, and tries more again after as
// long as it would have after a failed try.
void KeptFewer(GrowthState& state, std::size_t walkers, double rate) {
  state.Kept = walkers;
  state.SteadyRate = rate;
  state.Step = FirstStep(walkers);
  state.Wait = state.Backoff;
  state.Phase = GrowthPhase::Steady;
}

} // namespace tally
