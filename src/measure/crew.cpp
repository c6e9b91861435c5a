// crew.cpp: the walkers started, and the looks whether more of them pay.
#include "measure/crew.h"

#include <algorithm>
#include <new>

#include "measure/offered_work.h"
#include "measure/progress.h"
#include "measure/walk_queue.h"
#include "measure/work_sharing.h"

namespace tally {
namespace {

// Each walker publishes to the slot of its index among the workers.
static_assert(WalkProgress::kSlots >= kMostThreads, "a progress slot for every walker");

// What one walker needs at least: two listings for its stack (a parent and
// the child it opens), one for a directory it waits for while idle, and its
// share of the queue.
constexpr std::size_t kListingsPerWalker = 3 + kQueuedPerWalker;
// An automatic walk looks this often whether more walkers pay: short enough
// that a walk on a waiting file system reaches its best count within a few
// tenths of a second, long enough that the look costs nothing.
constexpr std::uint64_t kSamplePeriod = 5000; // microseconds
// A walk whose entries so far took this long each starts its walkers at
// once: two calls on a file system that waits half a millisecond in each,
// and ten times what a warm local directory costs an entry.
constexpr std::uint64_t kSlowEntry = 1000; // microseconds
// Memory that must still be to be had after a walker is made, or it is not
// started: under an address-space limit the walk stops adding walkers while
// those it has can still allocate what their walk needs: a few MiB for the
// walk, and for each walker what it may take later (its listings' names and
// records, a batch of shared stats: about 100 KiB on a wide tree).
constexpr std::size_t kHeadroom = 4 << 20;
constexpr std::size_t kLaterUsePerWalker = 256 << 10;

// True when `bytes` could be allocated now.
bool CanAllocate(std::size_t bytes) {
  // Stored through a volatile, so that the compiler cannot leave out an
  // allocation whose result is never used.
  void* volatile block = ::operator new(bytes, std::nothrow);
  const bool allocated = block != nullptr;
  ::operator delete(block);
  return allocated;
}

} // namespace

Worker& Crew::AddFirst() {
  return AddWorker(parts_.DescriptorRoom.Share());
}

Worker& Crew::AddWorker(std::size_t mostOpen) {
  auto worker = std::make_unique<Worker>();
  worker->Sharing = &parts_.Owner;
  worker->Index = workers_.size();
  worker->Stack = platform_.NewListingStack(mostOpen);
  worker->Stack->AskForRoomOf(worker.get());
  worker->Walk =
      std::make_unique<Walker>(*worker->Stack, &parts_.Owner, settings_.Progress, workers_.size());
  worker->Stack->ShareWorkWith(worker.get());
  workers_.push_back(std::move(worker));
  return *workers_.back();
}

bool Crew::Start(std::uint64_t entriesSeen) {
  const std::uint64_t now = platform_.MonotonicMicroseconds();
  const std::uint64_t spent = now - startedAt_;
  // Entries that came this slowly are a file system that waits in its calls
  // (a share, a cold disk): there the first walker would walk a whole
  // directory alone before the next subdirectory asks again (on a share, 20
  // files took 20 ms), and the walkers cost little beside one call.
  const bool slow = spent >= kSlowEntry * std::max<std::uint64_t>(entriesSeen, 1);
  if (entriesSeen < settings_.EntriesBeforeThreads && spent < settings_.MicrosecondsBeforeThreads &&
      !slow)
    return false;
  started_ = true;
  const bool automatic = settings_.MostThreads == 0;
  const std::size_t most = automatic ? kMostThreads : std::min(settings_.MostThreads, kMostThreads);
  ceiling_ =
      std::max<std::size_t>(std::min(most, platform_.ListingBudget() / kListingsPerWalker), 1);
  // Too few descriptors to share: the walk goes on alone, without asking
  // the system how many processors there are, which may read files.
  if (ceiling_ <= 1)
    return false;
  processors_ = std::max(platform_.UsableProcessors(), 1u);
  const std::size_t walkers =
      automatic ? std::min({std::size_t{processors_}, std::size_t{kStartingWalkers}, ceiling_})
                : ceiling_;
  // Only a walk that may grow looks at the processor times. On one
  // processor it starts with its one walker, which the walk grows from
  // where it waits (two walkers that take turns on one processor cost a
  // warm walk 8%); where the times cannot be read, that walker walks alone.
  const ProcessorTimes times = automatic ? platform_.ReadProcessorTimes() : ProcessorTimes{};
  if (walkers <= 1 && (!automatic || times.Process == 0))
    return false;
  Room& room = parts_.DescriptorRoom;
  parts_.Queue.SetReserve(std::min(walkers, processors_) * kQueuedPerWalker);
  room.SetShare(walkers);
  workers_[0]->Stack->LimitOpenListings(room.Share());
  // Counted under the lock: once the walkers run, one of them may grow the
  // walk and add to the walkers meanwhile.
  std::size_t started = 0;
  {
    Locked held(parts_.Lock);
    sampledAt_ = now;
    sampledTimes_ = times;
    atWork_.store(walkers, std::memory_order_relaxed);
    StartMore(walkers);
    started = workers_.size();
    atWork_.store(started, std::memory_order_relaxed);
    growth_ = FirstGrowthState(times, started);
    sampledDelivered_ = Delivered();
    sampledOffers_ = parts_.Offered.Offers();
    room.SetShare(started);
  }
  // The first look comes sooner: whether the walkers keep their processors
  // busy is told by then (growth.h), and a warm walk grows at once.
  nextSample_.store(now + kFirstLook, std::memory_order_relaxed);
  growing_.store(automatic && started < ceiling_, std::memory_order_relaxed);
  return parts_.Queue.Wanted();
}

bool Crew::StartMore(std::size_t walkers) {
  WalkQueue& queue = parts_.Queue;
  while (workers_.size() < walkers) {
    Worker* worker = nullptr;
    try {
      worker = &AddWorker(parts_.DescriptorRoom.Share());
    } catch (const std::bad_alloc&) {
      return false; // the walk goes on with the walkers it has
    }
    if (!CanAllocate(kHeadroom + workers_.size() * kLaterUsePerWalker)) {
      workers_.pop_back();
      return false;
    }
    // Counted idle before it runs, so that the walkers start handing
    // directories over at once.
    queue.AddIdle();
    if (!settings_.Schedule && !threads_.Start(parts_.Run, worker)) {
      workers_.pop_back();
      queue.RemoveIdle();
      queue.Recount(parts_.DescriptorRoom.Short());
      return false;
    }
  }
  queue.Recount(parts_.DescriptorRoom.Short());
  return true;
}

// One walker at a time, every kSamplePeriod: gathers what the walk did since
// the last look and has as many walkers at work as the growth rule
// (growth.h) wants.
void Crew::Sample() {
  const std::uint64_t now = platform_.MonotonicMicroseconds();
  std::uint64_t due = nextSample_.load(std::memory_order_relaxed);
  if (now < due ||
      !nextSample_.compare_exchange_strong(due, now + kSamplePeriod, std::memory_order_relaxed))
    return;
  const ProcessorTimes times = platform_.ReadProcessorTimes();
  Locked held(parts_.Lock);
  // A look that waited for the lock behind a later one tells nothing.
  if (now <= sampledAt_)
    return;
  const WalkQueue& queue = parts_.Queue;
  const std::uint64_t delivered = Delivered();
  GrowthSample sample;
  sample.Passed = now - sampledAt_;
  sample.Delivered = delivered > sampledDelivered_ ? delivered - sampledDelivered_ : 0;
  sample.Before = sampledTimes_;
  sample.Now = times;
  sample.State = growth_;
  sample.Processors = processors_;
  // Idle walkers that help with a listing's shared work have work too;
  // parked ones are not among the idle.
  sample.AllBusy = queue.Idle() <= parts_.Offered.Helping();
  const bool pathsWait = parts_.Paths.WaitedLately();
  const std::size_t atWork = atWork_.load(std::memory_order_relaxed);
  // A lone walker has no one to hand its directories to: they are the
  // work that waits.
  sample.WorkWaits = atWork == 1 || !queue.Empty() || pathsWait || parts_.Offered.Open();
  sample.Walkers = atWork;
  // Counted only while a try of fewer waits for those past them to park.
  if (growth_.Fewer)
    for (std::size_t i = atWork; i < workers_.size(); ++i)
      if (!workers_[i]->Parked)
        ++sample.Unparked;
  sample.Ceiling = ceiling_;
  const std::uint64_t offers = parts_.Offered.Offers();
  sample.NewOffer = offers != sampledOffers_;
  const Growth growth = WalkersWanted(sample);
  // Too short a look for the system's figures to move: the next one looks
  // from the same times over a longer span.
  if (growth.Measured) {
    sampledAt_ = now;
    sampledTimes_ = times;
    sampledDelivered_ = delivered;
    sampledOffers_ = offers;
  }
  growth_ = growth.State;
  if (parts_.Stopped.load(std::memory_order_relaxed) || parts_.DescriptorRoom.Short())
    return;
  SetAtWork(growth.Walkers);
}

void Crew::SetAtWork(std::size_t walkers) {
  const std::size_t atWork = atWork_.load(std::memory_order_relaxed);
  if (walkers == atWork)
    return;
  WalkQueue& queue = parts_.Queue;
  // Grown past the processors, its walkers wait in the system: the queue
  // keeps names for each walker at work (walk_queue.h).
  queue.SetReserve(walkers * kQueuedPerWalker);
  if (walkers < atWork) {
    // Those past the count park as they next look for work; idle ones that
    // wait for it now look at once.
    atWork_.store(walkers, std::memory_order_relaxed);
    parts_.Lock.WakeAll();
    return;
  }
  atWork_.store(walkers, std::memory_order_relaxed);
  if (walkers > workers_.size()) {
    // The new share first, so that the walkers give descriptors up before
    // the new ones take theirs.
    Room& room = parts_.DescriptorRoom;
    room.SetShare(walkers);
    if (!StartMore(walkers))
      StopGrowing();
    room.SetShare(workers_.size());
    atWork_.store(std::min(walkers, workers_.size()), std::memory_order_relaxed);
  }
  if (atWork_.load(std::memory_order_relaxed) >= ceiling_)
    StopGrowing();
  // The parked ones woken count among the idle again at once, so that
  // directories are handed over to them.
  bool woken = false;
  for (std::size_t i = 0; i < atWork_.load(std::memory_order_relaxed); ++i) {
    Worker& worker = *workers_[i];
    if (worker.Parked) {
      worker.Parked = false;
      queue.AddIdle();
      woken = true;
    }
  }
  if (woken) {
    queue.Recount(parts_.DescriptorRoom.Short());
    Locked parked(parkLock_);
    parkLock_.WakeAll();
  }
}

void Crew::Park(Worker& worker) {
  WalkQueue& queue = parts_.Queue;
  worker.Parked = true;
  queue.RemoveIdle();
  queue.Recount(parts_.DescriptorRoom.Short());
  // A wake meant for an idle walker may have come to this one.
  if (!queue.Empty())
    parts_.Lock.WakeOne();
  if (settings_.Schedule)
    return;
  // The park lock is taken before the walk's is let go, so that a wake
  // between the two is not missed; it is let go before the walk's is taken
  // again, the order every other taker keeps.
  parkLock_.Lock();
  parts_.Lock.Unlock();
  while (ToPark(worker) && !parts_.Stopped.load(std::memory_order_relaxed))
    parkLock_.Wait();
  parkLock_.Unlock();
  parts_.Lock.Lock();
}

void Crew::WakeParked() {
  Locked parked(parkLock_);
  parkLock_.WakeAll();
}

std::uint64_t Crew::Delivered() const {
  std::uint64_t delivered = 0;
  for (const auto& worker : workers_)
    delivered += worker->Walk->Delivered();
  return delivered;
}

} // namespace tally
