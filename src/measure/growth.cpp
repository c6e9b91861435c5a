// growth.cpp: the rule by which an automatic parallel walk grows: it tries
// more walkers and keeps them only while the walk's own rate rises.
#include "measure/growth.h"

#include <algorithm>
#include <cmath>

namespace tally {
namespace {

std::uint64_t Since(std::uint64_t now, std::uint64_t before) {
  return now > before ? now - before : 0;
}

// An older look weighs a quarter less at each later one: one thread's
// figures over 5 ms can be lucky on a busy machine, the last few together
// are not.
std::uint64_t Weighed(std::uint64_t lately, std::uint64_t look) {
  return lately - lately / 4 + look;
}

// A window lasts this long at least, and until the walkers at work have
// finished this many entries each (they publish every few, see walker.h),
// so that its count is not the publishing's steps: 10 ms is a few hundred
// entries on a file system that waits half a millisecond a call, and tens
// of thousands warm. A share that hangs ends a window at the longest.
constexpr std::uint64_t kShortestWindow = 10000; // microseconds
constexpr std::uint64_t kLeastDeliveredPerWalker = 8;
constexpr std::uint64_t kLongestWindow = 200000;
// Walkers just started or woken take their first work as the others hand
// directories over, at the directories they open: on a share, tens of
// milliseconds for a hundred walkers. The window that lets them ends once
// every walker at work has work, one look at the least, kLongestSettling
// at the most.
constexpr std::uint64_t kSettling = 5000;
constexpr std::uint64_t kLongestSettling = 40000;
// A try is kept when its windows' rate beat the steady one's by this many
// thousandths at least, and by twice the noise of steady windows lately:
// the most two steady windows in a row differed, weighing a quarter less at
// each later one (it starts at kFirstNoise: one window's count is a few
// percent off its neighbour's on a quiet machine).
constexpr std::uint64_t kLeastGain = 40;
constexpr std::uint64_t kFirstNoise = 50;
// A try is kept at once when its window's rate rose by two margins, and
// after two windows or more when their mean rose by one; it is measured
// for up to this many windows while the mean rose at all.
constexpr std::size_t kMostTryWindows = 4;
// After a try that did not pay, the walk goes on with the walkers it kept
// for this long before it tries again, twice as long after each try that
// failed, up to kLongestBackoff: a tree whose cost changes (a warm part,
// then a cold one) is followed within a second, and a walk where more
// walkers never pay spends few windows on tries.
constexpr std::uint64_t kFirstBackoff = 40000;
constexpr std::uint64_t kLongestBackoff = 1280000;

enum class Processors : std::uint8_t {
  Untold,  // the system gives neither figure
  TooSoon, // the figures did not move since the last look
  Spare,   // a walker that is ready to run finds a processor
  Short,   // walkers wait for processors
};

// Whether processors were to spare over the last looks, by whichever
// figure the system gives, with `lately` brought up to this look.
Processors ProcessorsSince(const GrowthSample& sample, ProcessorsLately* lately) {
  const ProcessorTimes& before = sample.Before;
  const ProcessorTimes& now = sample.Now;
  if (now.ThreadTold) {
    // The walker that looks, since its own last look, as a sample of all:
    // where processors are to spare, a thread that becomes ready runs at
    // once, so it waits far less than it runs; where other programs keep
    // them busy it waits as long as it runs or longer. A walker that
    // neither ran nor waited slept all along (in the system, or for a
    // lock) and tells nothing yet.
    const std::uint64_t ran = now.ThreadRan;
    const std::uint64_t waited = now.ThreadWaited;
    if (ran == 0 && waited == 0)
      return Processors::TooSoon;
    lately->Ran = Weighed(lately->Ran, ran);
    lately->Waited = Weighed(lately->Waited, waited);
    lately->Slept = Weighed(lately->Slept, Since(now.ThreadPassed, ran + waited));
    return lately->Waited * 2 < lately->Ran ? Processors::Spare : Processors::Short;
  }
  if (now.MachineTime != 0) {
    // The machine's processors are counted in clock ticks: where none
    // passed, nothing is told yet. Spare: at least one processor's worth
    // of the time stood idle.
    if (Since(now.MachineTime, before.MachineTime) == 0)
      return Processors::TooSoon;
    lately->Idle = Weighed(lately->Idle, Since(now.MachineIdle, before.MachineIdle));
    lately->Passed = Weighed(lately->Passed, sample.Passed);
    return lately->Idle >= lately->Passed ? Processors::Spare : Processors::Short;
  }
  return Processors::Untold;
}

// Whether walkers that wait for processors wait longer than the walk's own
// walkers explain, by half a processor's worth or more. Each of the
// `Walkers` is ready to run for the share (Ran + Waited) / (Ran + Waited +
// Slept) of its time, as the walker that looks was; of those ready, the
// processors serve Ran / (Ran + Waited), so all that are ready, the walk's
// and the others', are (Ran + Waited) / Ran processors' worth. The others:
//   (Ran + Waited) / Ran - Walkers * (Ran + Waited) / (Processors * All)
// of the processors, with All the three together. Where the system tells
// no thread's times (Ran 0), the machine's figure said so already.
bool OthersHoldHalf(const ProcessorsLately& lately, const GrowthSample& sample) {
  if (lately.Ran == 0)
    return true;
  // In floating point: a look that spans a long sleep (a share that hangs)
  // would overflow the products.
  const double ready = static_cast<double>(lately.Ran) + static_cast<double>(lately.Waited);
  const double all = ready + static_cast<double>(lately.Slept);
  return ready / static_cast<double>(lately.Ran) -
             static_cast<double>(sample.Walkers) * ready /
                 (static_cast<double>(sample.Processors) * all) >=
         0.5;
}

// Whether more walkers would take processors from other programs: the
// walkers wait for processors that others hold (where the system tells),
// and they want processors more than they sleep, so that each walker more
// would take its share from them. Walkers that mostly sleep on a share take
// little, and the rate decides for them. Where the system tells the
// walkers' times (Linux), they want processors for half of their time or
// more (a walker kept from them by others runs little, so the process
// time alone would not say it); elsewhere (Windows), the process uses a
// quarter of the processors its walkers could run on or more.
bool BusyElsewhere(Processors processors, const GrowthSample& sample,
                   const ProcessorsLately& lately, std::uint64_t used, std::uint64_t passed) {
  if (processors != Processors::Short)
    return false;
  const std::uint64_t ready = lately.Ran + lately.Waited;
  const bool wantProcessors =
      sample.Now.ThreadTold ? ready >= lately.Slept
                            : used * 4 >= passed * std::min(sample.Walkers, sample.Processors);
  if (!wantProcessors)
    return false;
  // Walkers that outnumber the processors may wait for one another, not for
  // other programs: then the process has half the processors or more.
  return sample.Walkers <= sample.Processors || used * 2 < passed * sample.Processors ||
         OthersHoldHalf(lately, sample);
}

// Whether a try may begin: more walkers would have work, and they would not
// take processors from other programs. A lone walker that keeps its
// processor busy is not tried beside another: a second thread makes the C
// library take its multi-threaded paths, 3-4% of a warm walk, for good (the
// process time is told on every system). Walkers that keep several
// processors busy are tried: a cold disk on 2 processors is fastest with 16
// to 64 walkers all the same.
bool MayTry(const GrowthSample& sample, bool busyElsewhere, std::uint64_t used,
            std::uint64_t passed) {
  const bool loneAndBusy = sample.Walkers <= 1 && used * 16 >= passed * 15;
  return sample.AllBusy && sample.WorkWaits && !loneAndBusy && !busyElsewhere &&
         sample.Walkers < sample.Ceiling;
}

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

// The walkers a first try adds, and one after a try that failed: a third
// more. A try that pays in proportion is kept at a margin of a tenth or
// two, and one that does not costs few threads (under Wine, where more
// walkers only wait for its server, about 1 MB each).
std::size_t FirstStep(std::size_t walkers) {
  return std::max<std::size_t>(walkers / 3, 1);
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

} // namespace

// Every kShortestWindow or longer, the window's rate (entries finished a
// second) decides, by the phase:
// - Settling, SettlingForTry: walkers were just started, woken or parked,
//   and take their first work (or finish their last); the window, until
//   they all have work, is not counted.
// - Steady: the rate of the walkers kept. Once it has settled (two windows
//   agree), the wait since the last failed try has passed and MayTry, a try
//   adds `Step` walkers.
// - Trying: kept when the rate rose by the margin (kLeastGain, and twice
//   the noise, less over more windows): then the next try follows at once (NextStep says how
//   large); a try that did not pay parks the added walkers again, and the
//   next, of a third of the walkers kept, waits twice as long as the last.
Growth WalkersWanted(const GrowthSample& sample) {
  Growth growth;
  growth.Walkers = sample.Walkers;
  growth.State = sample.State;
  GrowthState& state = growth.State;
  const Processors processors = ProcessorsSince(sample, &state.Lately);
  if (processors == Processors::TooSoon) {
    growth.Measured = false;
    return growth;
  }
  state.WindowPassed += sample.Passed;
  state.WindowDelivered += sample.Delivered;
  state.WindowUsed += Since(sample.Now.Process, sample.Before.Process);
  const std::uint64_t passed = state.WindowPassed;
  const bool settling =
      state.Phase == GrowthPhase::Settling || state.Phase == GrowthPhase::SettlingForTry;
  if (settling && passed >= kSettling && (sample.AllBusy || passed >= kLongestSettling)) {
    state.Phase = state.Phase == GrowthPhase::Settling ? GrowthPhase::Steady : GrowthPhase::Trying;
    state.WindowPassed = 0;
    state.WindowDelivered = 0;
    state.WindowUsed = 0;
    return growth;
  }
  if (settling || (passed < kLongestWindow &&
                   (passed < kShortestWindow ||
                    state.WindowDelivered <
                        kLeastDeliveredPerWalker * std::max<std::size_t>(sample.Walkers, 1))))
    return growth;
  const double rate =
      static_cast<double>(state.WindowDelivered) * 1e6 / static_cast<double>(passed);
  const std::uint64_t used = state.WindowUsed;
  state.WindowPassed = 0;
  state.WindowDelivered = 0;
  state.WindowUsed = 0;
  const bool busyElsewhere = BusyElsewhere(processors, sample, state.Lately, used, passed);
  if (state.Backoff == 0)
    state.Backoff = kFirstBackoff;
  if (state.Step == 0)
    state.Step = FirstStep(sample.Walkers);
  switch (state.Phase) {
  case GrowthPhase::Settling:
  case GrowthPhase::SettlingForTry:
    return growth; // ended above
  case GrowthPhase::Trying: {
    ++state.TryWindows;
    state.TryRates += rate;
    const double tried = state.TryRates / static_cast<double>(state.TryWindows);
    const std::uint64_t margin = Margin(state, state.TryWindows);
    const auto beats = [&](std::uint64_t by) {
      return tried * 1000 >= state.SteadyRate * static_cast<double>(1000 + by);
    };
    const bool rose =
        !busyElsewhere && (beats(2 * margin) || (state.TryWindows >= 2 && beats(margin)));
    // A rise of less than two margins may be a lucky window (under Wine a
    // window at a third more walkers was a quarter faster, and the next
    // not), and a small one may hide in one window's noise (a cold disk on 2
    // processors gains a few percent at each try): the try goes on for
    // another window while its mean rose at all.
    if (!rose && !busyElsewhere && state.TryWindows < kMostTryWindows && beats(0))
      return growth;
    state.TryWindows = 0;
    state.TryRates = 0;
    if (rose) {
      state.Step = NextStep(tried / state.SteadyRate, state.Kept, sample.Walkers);
      state.SteadyRate = tried;
      state.Kept = sample.Walkers;
      state.Wait = 0;
      state.Backoff = kFirstBackoff;
      state.Phase = GrowthPhase::Steady;
      break; // and tries again at once
    }
    growth.Walkers = state.Kept;
    state.Wait = state.Backoff;
    state.Backoff = std::min(state.Backoff * 2, kLongestBackoff);
    state.Step = FirstStep(state.Kept);
    state.Phase = GrowthPhase::Settling;
    // The steady rate is measured again: the tree may have changed.
    state.SteadyRate = 0;
    return growth;
  }
  case GrowthPhase::Steady:
    if (!CountSteady(state, rate, passed))
      return growth;
    break;
  }
  if (state.Wait != 0 || !MayTry(sample, busyElsewhere, used, passed))
    return growth;
  state.Kept = sample.Walkers;
  growth.Walkers = std::min(sample.Ceiling, sample.Walkers + state.Step);
  state.Phase = GrowthPhase::SettlingForTry;
  return growth;
}

ProcessorsLately FirstLately(const ProcessorTimes& atStart) {
  // A process that has run for long (a response file's earlier paths)
  // would weigh its past above the looks: at most 20 ms of it count, in
  // the same proportion.
  constexpr std::uint64_t kMostCounted = 20000;
  ProcessorsLately lately;
  lately.Ran = atStart.ThreadRan;
  lately.Waited = atStart.ThreadWaited;
  lately.Slept = Since(atStart.ThreadPassed, lately.Ran + lately.Waited);
  const std::uint64_t all = lately.Ran + lately.Waited + lately.Slept;
  if (all > kMostCounted) {
    const std::uint64_t part = all / kMostCounted + 1;
    lately.Ran /= part;
    lately.Waited /= part;
    lately.Slept /= part;
  }
  return lately;
}

GrowthState FirstGrowthState(const ProcessorTimes& atStart, std::size_t walkers) {
  GrowthState state;
  state.Lately = FirstLately(atStart);
  state.Noise = kFirstNoise;
  state.Kept = walkers;
  // The walkers just started find work in the tree's first levels, where
  // the cost of an entry is not yet the tree's (Wine: the rate at 15 walkers
  // rose by half over its first 60 ms): the first try waits as long as one
  // after a try that failed.
  state.Wait = kFirstBackoff;
  return state;
}

} // namespace tally
