// growth.cpp: the rule by which an automatic parallel walk grows: it tries
// more walkers and keeps them only while the walk's own rate rises.
#include "measure/growth.h"

#include <algorithm>

#include "measure/growth_guards.h"
#include "measure/growth_steps.h"
#include "measure/walk.h"

namespace tally {
namespace {

// A window lasts this long at least, and until the walkers at work have
// finished this many entries each (they publish every few, see walker.h),
// so that its count is not the publishing's steps, and kLeastDelivered in
// all, so that its count is not a few directories' luck: 10 ms is a few
// hundred entries on a file system that waits half a millisecond a call
// (4 walkers: 40), and tens of thousands warm. A share that hangs ends a
// window at the longest.
constexpr std::uint64_t kShortestWindow = 10000; // microseconds
constexpr std::uint64_t kLeastDeliveredPerWalker = 8;
constexpr std::uint64_t kLeastDelivered = 64;
constexpr std::uint64_t kLongestWindow = 200000;
// Walkers just started or woken take their first work as the others hand
// directories over, at the directories they open: on a share, tens of
// milliseconds for a hundred walkers. The window that lets them ends once
// every walker at work has work, one look at the least, kLongestSettling
// at the most.
constexpr std::uint64_t kSettling = 5000;
constexpr std::uint64_t kLongestSettling = 40000;
// Walkers that sleep at the first look become this many times as many.
constexpr std::size_t kSleepersAtOnce = 16;
// A try is kept at once when its window's rate rose by two margins, and
// after two windows or more when their mean rose by one; it is measured
// for up to this many windows while the mean rose at all.
constexpr std::size_t kMostTryWindows = 4;
// A try of fewer walkers is measured over this many windows.
constexpr std::size_t kFewerTryWindows = 2;

// While no try has failed, a try doubles the walkers, and is kept only when
// the rate rose by at least this share of the walkers added (and by the
// margin): the walk's own rise over its first windows (walkers finding work
// in the tree's first levels) is a few percent a window, and a walk that
// waits for one server (Wine) does not grow past the few it started with.
constexpr double kLeastPaidDoubling = 0.5;

} // namespace

// At the first look, walkers that keep their processors busy become as
// many as the processors (up to kAutomaticThreadCeiling), and walkers that
// sleep 16 times as many. Then every kShortestWindow or longer, the window's
// rate (entries finished a second) decides, by the phase:
// - Settling, SettlingForTry: walkers were just started, woken or parked,
//   and take their first work (or finish their last); the window, until
//   they all have work, is not counted.
// - Steady: the rate of the walkers kept. The first window, or once the
//   rate has settled (two windows agree) and the wait since the last failed
//   try has passed, MayTry: a try adds `Step` walkers (doubles them while
//   no try failed). Settled after a try past them failed, walkers whose
//   kept try did not pay after all go back to those before it.
// - Trying: kept when the rate rose by the margin (kLeastGain, and twice
//   the noise, less over more windows), and by half the walkers added while
//   no try failed: then the next try follows at once (NextStep says how
//   large); a try that did not pay parks the added walkers again, and the
//   next, of a third of the walkers kept, waits twice as long as the last.
//   Where fewer walkers may do better (FewerMayDoBetter), a try of more
//   that did not pay is followed by one of fewer, a third of them parked,
//   kept when the rate rose by kLeastGain over two windows.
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
  const bool settling =
      state.Phase == GrowthPhase::Settling || state.Phase == GrowthPhase::SettlingForTry;
  // Before a listing offers shared work, its owner reads the records alone
  // while the helpers of its last batch wait, and no walker looks: a span
  // that holds an offer measures that read, not the walkers, a dip of
  // most of a window at every batch (on a share, every 2,048 entries) that
  // would count as noise no try beats. A window leaves it out, one span at
  // a time, so that a walk that offers at every look still counts every
  // other one.
  const bool leaveOut = sample.NewOffer && !state.LeftOut && !settling;
  state.LeftOut = leaveOut;
  if (leaveOut)
    return growth;
  state.WindowPassed += sample.Passed;
  state.WindowDelivered += sample.Delivered;
  state.WindowUsed += Since(sample.Now.Process, sample.Before.Process);
  const std::uint64_t passed = state.WindowPassed;
  // The walkers started each keep a processor busy: as many as there are
  // processors (up to kAutomaticThreadCeiling) would each keep one busy
  // too, and a warm walk that tried its way up to them would walk a tenth
  // of its run on too few. Told at the first look (kFirstLook after the
  // start), they settle, and the tries go on from them.
  const std::size_t most =
      std::min({sample.Processors, sample.Ceiling, std::size_t{kAutomaticThreadCeiling}});
  const std::uint64_t firstLook = sample.Now.ThreadTold ? kFirstLook : kCoarseFirstLook;
  if (settling && !state.Begun && passed >= firstLook && most > sample.Walkers &&
      KeptProcessorsBusy(state.WindowUsed, passed, sample.Walkers, state.Lately)) {
    growth.Walkers = most;
    state.Begun = true;
    state.Kept = most;
    state.Step = FirstStep(most);
    state.Doubling = false;
    state.Wait = kFirstBackoff;
    NewWindow(state);
    return growth;
  }
  // Walkers that sleep nearly all their time (see Sleepers) become 16 times
  // as many at once too: on a share a few walkers finish their first
  // directories together, tens of milliseconds later, a first window on 4
  // would take that long, and each try from there settles and measures for
  // tens more (1,000 directories of 20 files on a share: 0.48 s from 16
  // walkers, 0.40 s from 64, as from 256); walkers that sleep cost a thread
  // each and no processor. The first try follows from them.
  const std::size_t sleepers = std::min(sample.Ceiling, kSleepersAtOnce * sample.Walkers);
  if (settling && !state.Begun && passed >= firstLook && sleepers > sample.Walkers &&
      Sleepers(processors, state, state.WindowUsed, passed, sample.Walkers)) {
    growth.Walkers = sleepers;
    state.Begun = true;
    state.Kept = sleepers;
    state.Step = sleepers;
    NewWindow(state);
    return growth;
  }
  // A try of fewer walkers is measured once those past them have parked:
  // until then they still walk, and its rate would be theirs too. Walkers
  // that each walk a subtree of their own may take the rest of the walk to
  // run out of work; the try then ends.
  if (settling && state.Fewer && sample.Unparked != 0) {
    if (passed < kLongestSettling)
      return growth;
    growth.Walkers = state.Kept;
    state.Fewer = false;
    NewWindow(state);
    FailedTry(state);
    return growth;
  }
  if (settling && passed >= kSettling && (state.Begun || passed >= firstLook) &&
      (sample.AllBusy || passed >= kLongestSettling)) {
    state.Begun = true;
    state.Phase = state.Phase == GrowthPhase::Settling ? GrowthPhase::Steady : GrowthPhase::Trying;
    NewWindow(state);
    return growth;
  }
  if (settling || (passed < kLongestWindow &&
                   (passed < kShortestWindow ||
                    state.WindowDelivered <
                        std::max(kLeastDelivered, kLeastDeliveredPerWalker * sample.Walkers))))
    return growth;
  const double rate =
      static_cast<double>(state.WindowDelivered) * 1e6 / static_cast<double>(passed);
  const std::uint64_t used = state.WindowUsed;
  NewWindow(state);
  const bool busyElsewhere = BusyElsewhere(processors, sample, state.Lately, used, passed);
  if (state.Backoff == 0)
    state.Backoff = kFirstBackoff;
  if (state.Step == 0)
    state.Step = state.Doubling ? sample.Walkers : FirstStep(sample.Walkers);
  // Up to the processors, walkers that take processors from other programs
  // take no more than their share: a walk that starts with few on a busy
  // machine grows to as many as there are processors while the rate rises.
  const bool holdBack = busyElsewhere && sample.Walkers > sample.Processors;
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
    if (state.Fewer) {
      // Fewer walkers are kept when over kFewerTryWindows they delivered
      // more than the walkers kept did, by kLeastGain: a walk that waits
      // for one server (Wine's) goes faster with fewer. Fewer that deliver
      // about as much are not kept: near the count where more stop paying
      // each one less costs a few percent, which a window's noise hides,
      // and the walk would sink below it. A window that fell by two margins
      // ends the try at once.
      const bool held = beats(kLeastGain);
      const bool fellFar =
          tried * 1000 <
          state.SteadyRate * static_cast<double>(1000 - std::min<std::uint64_t>(2 * margin, 1000));
      if (state.TryWindows < kFewerTryWindows && !fellFar)
        return growth;
      state.TryWindows = 0;
      state.TryRates = 0;
      state.Fewer = false;
      if (held) {
        KeptFewer(state, sample.Walkers, tried);
        return growth;
      }
      growth.Walkers = state.Kept;
      FailedFewer(state);
      return growth;
    }
    const bool paid = !state.Doubling || Paid(tried / state.SteadyRate, state.Kept,
                                              sample.Walkers) >= kLeastPaidDoubling;
    const bool rose =
        !holdBack && paid && (beats(2 * margin) || (state.TryWindows >= 2 && beats(margin)));
    // A rise of less than two margins may be a lucky window (under Wine a
    // window at a third more walkers was a quarter faster, and the next
    // not), and a small one may hide in one window's noise (a cold disk on 2
    // processors gains a few percent at each try): the try goes on for
    // another window while its mean rose at all.
    if (!rose && !holdBack && state.TryWindows < kMostTryWindows && beats(0))
      return growth;
    state.TryWindows = 0;
    state.TryRates = 0;
    if (rose) {
      state.Step = NextStep(tried / state.SteadyRate, state.Kept, sample.Walkers);
      state.Below = state.Kept;
      state.BelowRate = state.SteadyRate;
      state.SteadyRate = tried;
      state.Kept = sample.Walkers;
      state.Wait = 0;
      state.Backoff = kFirstBackoff;
      state.Phase = GrowthPhase::Steady;
      break; // and tries again at once
    }
    // Fewer walkers may do better (see TryFewer).
    state.TryFewer = !holdBack;
    growth.Walkers = state.Kept;
    FailedTry(state);
    return growth;
  }
  case GrowthPhase::Steady: {
    // The first try from the walkers started follows their first window:
    // a doubling that must pay by half (kLeastPaidDoubling) is not kept
    // for the rise the walk makes by itself meanwhile.
    const bool first = state.Doubling && state.SteadyRate <= 0;
    if (!CountSteady(state, rate, passed) && !first)
      return growth;
    // The walkers of the last kept try, settled (a try past them failed),
    // deliver no more than those before it did: the try was kept by a lucky
    // window (under Wine, a window at more walkers was a quarter faster and
    // the next not), and the walk goes back to them.
    const std::size_t below = state.Below;
    state.Below = 0;
    if (below != 0 && below < sample.Walkers &&
        state.SteadyRate * 1000 < state.BelowRate * static_cast<double>(1000 + kLeastGain)) {
      growth.Walkers = below;
      state.Kept = below;
      FailedTry(state);
      return growth;
    }
    break;
  }
  }
  if (state.Wait != 0)
    return growth;
  const bool tryFewer = state.TryFewer;
  state.TryFewer = false;
  if (tryFewer && FewerMayDoBetter(processors, sample, used, passed, state.Lately)) {
    state.Fewer = true;
    state.Below = 0;
    state.Kept = sample.Walkers;
    growth.Walkers = Fewer(sample.Walkers);
    state.Phase = GrowthPhase::SettlingForTry;
    return growth;
  }
  const bool busyHere = busyElsewhere && sample.Walkers >= sample.Processors;
  if (!MayTry(sample, busyHere, used, passed))
    return growth;
  state.Kept = sample.Walkers;
  const std::size_t upTo = busyElsewhere ? sample.Processors : sample.Ceiling;
  growth.Walkers = std::min({sample.Ceiling, upTo, sample.Walkers + state.Step});
  state.Phase = GrowthPhase::SettlingForTry;
  return growth;
}

GrowthState FirstGrowthState(const ProcessorTimes& atStart, std::size_t walkers) {
  GrowthState state;
  state.Lately = FirstLately(atStart);
  state.Noise = kFirstNoise;
  state.Kept = walkers;
  // The first try doubles them (see WalkersWanted) after their first window.
  state.Step = walkers;
  return state;
}

} // namespace tally
