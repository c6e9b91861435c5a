// growth_guards.cpp: what the processors tell an automatic walk before it
// tries more walkers (see growth_guards.h).
#include "measure/growth_guards.h"

#include <algorithm>

namespace tally {
namespace {

// An older look weighs a quarter less at each later one: one thread's
// figures over 5 ms can be lucky on a busy machine, the last few together
// are not.
std::uint64_t Weighed(std::uint64_t lately, std::uint64_t look) {
  return lately - lately / 4 + look;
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

} // namespace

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

} // namespace tally
