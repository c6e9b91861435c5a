// growth.cpp: the rule by which an automatic parallel walk grows.
#include "measure/growth.h"

#include <algorithm>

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

// Walkers beyond the processors wait for one another about as many times
// as long as they run as there are walkers per processor (less the time
// they sleep): past this many, the processors are full, and more walkers
// only queue for them.
constexpr std::uint64_t kMostWaitedPerRan = 4;
// Growing for a device alone (the processors half used or more) stops at
// this many walkers: a disk serves a few dozen requests at once, and the
// parallel reference walk, swept cold, is fastest at 32 to 64 threads on 2
// processors and on 15 alike, while tally with 256 walkers took 1.3x its
// time at 64 (15 processors).
constexpr std::size_t kMostWalkersForADevice = 64;
// A walk reads from a device while it reads at least a block (512 bytes)
// every this many microseconds: a cold walk reads a hundred a millisecond,
// a warm one now and then a few, all at once.
constexpr std::uint64_t kMicrosecondsPerBlockRead = 1000;

enum class Processors : std::uint8_t {
  Untold,  // the system gives neither figure: the processor time decides alone
  TooSoon, // the figures did not move since the last look
  Spare,   // a walker that is ready to run finds a processor
  Short,   // walkers wait for processors that other programs keep busy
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
// of the processors, with All the three together.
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

// Grows the walk by half while every walker has work and the walkers wait
// in the system, where more of them keep more requests in flight:
// - while the process used less than half the processors' time since the
//   last look and processors were to spare over the last looks;
// - or, where the system tells how long the walkers slept and what the
//   process read from its devices, while the walk reads from a device,
//   its walkers slept a third as long as they ran or longer and wait for a
//   processor less than kMostWaitedPerRan times as long as they run: a
//   cold disk on few processors, whose walkers keep the processors busy
//   and still gain from more reads in flight (measured on 2 processors:
//   fastest with 16 to 32 walkers).
// Walkers that wait for processors that other programs keep busy would
// only take more of them from those programs; walkers that outnumber the
// processors and use half of them or more may wait for one another, not
// for other programs (OthersHoldHalf tells). A walk that reads nothing
// from a device (warm) and whose walkers sleep waits for its own walkers,
// which more of them would not mend.
Growth WalkersWanted(const GrowthSample& sample) {
  Growth growth;
  growth.Walkers = sample.Walkers;
  growth.Lately = sample.Lately;
  const Processors processors = ProcessorsSince(sample, &growth.Lately);
  if (processors == Processors::TooSoon) {
    growth.Measured = false;
    return growth;
  }
  const std::uint64_t used = Since(sample.Now.Process, sample.Before.Process);
  const bool halfUsed = used * 2 >= sample.Passed * sample.Processors;
  const ProcessorsLately& lately = growth.Lately;
  const bool busyElsewhere =
      processors == Processors::Short &&
      (sample.Walkers <= sample.Processors || !halfUsed || OthersHoldHalf(lately, sample));
  const bool readsTheDevice =
      Since(sample.Now.BlocksRead, sample.Before.BlocksRead) * kMicrosecondsPerBlockRead >=
      sample.Passed;
  const bool waitsForTheDevice = readsTheDevice && lately.Slept != 0 &&
                                 lately.Slept * 3 >= lately.Ran &&
                                 lately.Waited < lately.Ran * kMostWaitedPerRan;
  if (!sample.AllBusy || !sample.WorkWaits || busyElsewhere || (halfUsed && !waitsForTheDevice))
    return growth;
  const std::size_t most =
      halfUsed ? std::min(sample.Ceiling, std::max(sample.Walkers, kMostWalkersForADevice))
               : sample.Ceiling;
  growth.Walkers = std::min(most, sample.Walkers + std::max<std::size_t>(sample.Walkers / 2, 1));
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

} // namespace tally
