// growth_steps.h: the measures by which the growth rule (growth.h)
// decides: how two windows' rates differ, the margin a try must beat, the
// walkers a try adds, and whether the walkers keep processors busy or sleep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "measure/growth.h"
#include "measure/growth_guards.h"

namespace tally {

// A try is kept when its windows' rate beat the steady one's by this many
// thousandths at least, and by twice the noise of steady windows lately:
// the most two steady windows in a row differed, weighing a quarter less at
// each later one (it starts at kFirstNoise: one window's count is a few
// percent off its neighbour's on a quiet machine).
inline constexpr std::uint64_t kLeastGain = 40;
inline constexpr std::uint64_t kFirstNoise = 50;
// After a try that did not pay, the walk goes on with the walkers it kept
// for this long before it tries again, twice as long after each try that
// failed, up to kLongestBackoff: a tree whose cost changes (a warm part,
// then a cold one) is followed within a second, and a walk where more
// walkers never pay spends few windows on tries.
inline constexpr std::uint64_t kFirstBackoff = 40000;
inline constexpr std::uint64_t kLongestBackoff = 1280000;
// Where the system tells no thread times (Windows), it counts the process's
// processor time in ticks of 10 to 16 ms, and a first look of a few
// milliseconds holds one tick or none: under Wine, 4 walkers that use a
// fifth of a processor each looked at 2 ms as if they kept 4 busy, and
// became 15, then 20. There the first look spans two of the longer ticks.
inline constexpr std::uint64_t kCoarseFirstLook = 32000;

// How far two rates differ, in thousandths of their mean.
std::uint64_t Differ(double a, double b);
// The gain a try must show, in thousandths, over `windows` windows.
std::uint64_t Margin(const GrowthState& state, std::size_t windows);
// Counts a steady window's rate; true when the rate has settled.
bool CountSteady(GrowthState& state, double rate, std::uint64_t passed);
// The walkers a try adds after one that failed.
std::size_t FirstStep(std::size_t walkers);
// Whether fewer walkers than the sample's, which used `used` of processor
// time over `passed`, may deliver more.
bool FewerMayDoBetter(Processors processors, const GrowthSample& sample, std::uint64_t used,
                      std::uint64_t passed, const ProcessorsLately& lately);
// The walkers a try of fewer leaves at work, of `walkers`.
std::size_t Fewer(std::size_t walkers);
// How much of a rise of `gain` times, from `before` to `after` walkers, is
// in proportion to the walkers added.
double Paid(double gain, std::size_t before, std::size_t after);
// The walkers the next try adds after one whose rate rose `gain` times.
std::size_t NextStep(double gain, std::size_t before, std::size_t after);
// Whether `walkers` kept their processors busy over a window.
bool KeptProcessorsBusy(std::uint64_t used, std::uint64_t passed, std::size_t walkers,
                        const ProcessorsLately& lately);
// Whether `walkers` sleep nearly all their time.
bool Sleepers(Processors processors, const GrowthState& state, std::uint64_t used,
              std::uint64_t passed, std::size_t walkers);
// The window being gathered begins again.
void NewWindow(GrowthState& state);
// After a try that did not pay, back at the `Kept` walkers.
void FailedTry(GrowthState& state);
// After a try of fewer walkers that delivered less: back at the `Kept`
// walkers.
void FailedFewer(GrowthState& state);
// After a try of fewer walkers that delivered more, at `rate`: they are
// kept.
void KeptFewer(GrowthState& state, std::size_t walkers, double rate);

} // namespace tally
