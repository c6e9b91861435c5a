// work_sharing.cpp: the parallel walk (see work_sharing.h for its parts).
#include "measure/work_sharing.h"

#include <algorithm>
#include <new>

#include "measure/growth.h"
#include "measure/progress.h"

namespace tally {
namespace {

// Each walker publishes to the slot of its index among the workers.
static_assert(WalkProgress::kSlots >= kMostThreads, "a progress slot for every walker");

// Directories kept in the queue for each processor beyond those that idle
// walkers wait for, so that a walker that runs out takes one at once
// instead of waiting for another to meet a subdirectory (measured: without
// them, 4 walkers took 1.4 to 2 times the parallel reference's time). Per
// processor, not per walker: walkers beyond the processors wait in the
// system, and a longer queue would only make every walker hand over more.
constexpr std::size_t kQueuedPerWalker = 2;
// What one walker needs at least: two listings for its stack (a parent and
// the child it opens), one for a directory it waits for while idle, and its
// share of the queue.
constexpr std::size_t kListingsPerWalker = 3 + kQueuedPerWalker;
// An automatic walk looks this often whether more walkers pay: short enough
// that a walk on a waiting file system reaches its best count within a few
// tenths of a second, long enough that the look costs nothing.
constexpr std::uint64_t kSamplePeriod = 5000; // microseconds
// Memory that must still be to be had after a walker is made, or it is not
// started: under an address-space limit the walk stops adding walkers while
// those it has can still allocate what their walk needs: a few MiB for the
// walk, and for each walker what it may take later (its listings' names and
// records, a batch of shared stats: about 100 KiB on a wide tree).
constexpr std::size_t kHeadroom = 4 << 20;
constexpr std::size_t kLaterUsePerWalker = 256 << 10;
// The most paths a walker takes from the source at once: enough that the
// walkers of a list that measures fast (warm, local) rarely find its reader
// busy, few enough that the paths in flight stay a small window.
constexpr std::size_t kMostPathsPerTake = 16;
// A path whose tests take this long on average waits in the file system:
// a warm local stat takes microseconds, one on the benchmark's waiting file
// system (0.5 ms a call) over 1 ms. Counted by its tests alone, a warm
// local list of 1,000,000 lines grew to 256 walkers on a loaded machine (5
// MiB, no faster); with it, it keeps its first walkers (2 MiB).
constexpr std::uint64_t kWaitingPathMicroseconds = 200;
// Listings opened or closed with no walker waiting for room, after which a
// shortage of descriptors is over: enough that a walker that waits sees the
// room the others made before the hand-over takes descriptors again.
constexpr std::uint64_t kCalmRoomEvents = 64;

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

WorkSharing::WorkSharing(Platform& platform, const WalkSettings& settings)
    : platform_(platform), settings_(settings) {}

// The threads are joined before the workers they use go.
WorkSharing::~WorkSharing() {
  threads_.JoinAll();
}

WorkSharing::Worker& WorkSharing::AddWorker(std::size_t mostOpen) {
  auto worker = std::make_unique<Worker>();
  worker->Sharing = this;
  worker->Stack = platform_.NewListingStack(mostOpen);
  worker->Stack->AskForRoomOf(worker.get());
  worker->Walk =
      std::make_unique<Walker>(*worker->Stack, this, settings_.Progress, workers_.size());
  worker->Stack->ShareWorkWith(this);
  workers_.push_back(std::move(worker));
  return *workers_.back();
}

void WorkSharing::Walk(const std::string& directoryPath, std::int32_t clusterSize,
                       TUsageRecord& record) {
  startedAt_ = platform_.MonotonicMicroseconds();
  share_.store(std::min(platform_.ListingBudget(), kMostListingsPerWalker),
               std::memory_order_relaxed);
  if (!AddWorker(ListingShare()).Walk->Begin(directoryPath, clusterSize))
    return;
  busy_ = 1;
  Run(record);
}

void WorkSharing::WalkPaths(PathSource& source, ClusterSizes& sizes, TUsageRecord& record) {
  paths_ = &source;
  sizes_ = &sizes;
  pathsLeft_ = true;
  startedAt_ = platform_.MonotonicMicroseconds();
  share_.store(std::min(platform_.ListingBudget(), kMostListingsPerWalker),
               std::memory_order_relaxed);
  AddWorker(ListingShare());
  idle_ = 1; // its first step is to take a path
  Run(record);
}

void WorkSharing::Run(TUsageRecord& record) {
  if (settings_.Schedule) {
    Scheduled();
  } else {
    try {
      RunWorker(*workers_[0]);
    } catch (...) {
      Stop(std::current_exception());
    }
    // Walkers are started under the lock and only while the walk has not
    // stopped, so once it is taken here no more threads can join the group.
    { Locked held(lock_); }
    threads_.JoinAll();
  }
  if (error_)
    std::rethrow_exception(error_);
  for (const auto& worker : workers_)
    AddUsage(record, worker->Walk->Record());
}

bool WorkSharing::StartWalkers(std::uint64_t entriesSeen) {
  const std::uint64_t now = platform_.MonotonicMicroseconds();
  if (entriesSeen < settings_.EntriesBeforeThreads &&
      now - startedAt_ < settings_.MicrosecondsBeforeThreads)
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
      automatic
          ? std::min({std::size_t{processors_}, std::size_t{kAutomaticThreadCeiling}, ceiling_})
          : ceiling_;
  // Only a walk that may grow looks at the processor times. On one
  // processor it starts with its one walker, which the walk grows from
  // where it waits (two walkers that take turns on one processor cost a
  // warm walk 8%); where the times cannot be read, that walker walks alone.
  const ProcessorTimes times = automatic ? platform_.ReadProcessorTimes() : ProcessorTimes{};
  if (walkers <= 1 && (!automatic || times.Process == 0))
    return false;
  reserve_ = std::min(walkers, processors_) * kQueuedPerWalker;
  SetShare(walkers);
  workers_[0]->Stack->LimitOpenListings(ListingShare());
  {
    Locked held(lock_);
    sampledAt_ = now;
    sampledTimes_ = times;
    lately_ = FirstLately(times);
    StartMore(walkers);
    SetShare(workers_.size());
  }
  // Where the processor time cannot be read, nothing tells waiting walkers
  // from busy ones: the walk keeps the walkers it started with.
  nextSample_.store(now + kSamplePeriod, std::memory_order_relaxed);
  growing_.store(automatic && workers_.size() < ceiling_ && times.Process != 0,
                 std::memory_order_relaxed);
  return wanted_.load(std::memory_order_relaxed) > 0;
}

bool WorkSharing::StartMore(std::size_t walkers) {
  while (workers_.size() < walkers) {
    Worker* worker = nullptr;
    try {
      worker = &AddWorker(ListingShare());
    } catch (const std::bad_alloc&) {
      return false; // the walk goes on with the walkers it has
    }
    if (!CanAllocate(kHeadroom + workers_.size() * kLaterUsePerWalker)) {
      workers_.pop_back();
      return false;
    }
    // Counted idle before it runs, so that the walkers start handing
    // directories over at once.
    ++idle_;
    if (!settings_.Schedule && !threads_.Start(RunThread, worker)) {
      workers_.pop_back();
      --idle_;
      Recount();
      return false;
    }
  }
  Recount();
  return true;
}

void WorkSharing::SetShare(std::size_t walkers) {
  const std::size_t each = platform_.ListingBudget() / std::max<std::size_t>(walkers, 1);
  const std::size_t share = each > 1 + kQueuedPerWalker ? each - 1 - kQueuedPerWalker : 2;
  // After a shortage the system gave fewer than the budget said: no walker,
  // those started later included, takes more than the walk has had since.
  share_.store(std::clamp<std::size_t>(share, 2, shareCeiling_), std::memory_order_relaxed);
}

// One walker at a time, every kSamplePeriod: gathers what the walk did since
// the last look and starts the walkers that the growth rule (growth.h)
// wants.
void WorkSharing::Sample() {
  const std::uint64_t now = platform_.MonotonicMicroseconds();
  std::uint64_t due = nextSample_.load(std::memory_order_relaxed);
  if (now < due ||
      !nextSample_.compare_exchange_strong(due, now + kSamplePeriod, std::memory_order_relaxed))
    return;
  const ProcessorTimes times = platform_.ReadProcessorTimes();
  Locked held(lock_);
  // A look that waited for the lock behind a later one tells nothing.
  if (now <= sampledAt_)
    return;
  GrowthSample sample;
  sample.Passed = now - sampledAt_;
  sample.Before = sampledTimes_;
  sample.Now = times;
  sample.Lately = lately_;
  sample.Processors = processors_;
  // Idle walkers that help with a listing's shared work have work too.
  sample.AllBusy = idle_ <= helping_;
  // Paths count as work that waits for walkers only while measuring one
  // takes long, as where the file system waits: measured fast (a warm local
  // list) they keep the walkers on the processors, and where the process
  // gets too little of those (a loaded machine) more walkers would only
  // queue for the list's reader.
  const std::uint64_t measured = pathsMeasured_.exchange(0, std::memory_order_relaxed);
  const std::uint64_t took = pathMicroseconds_.exchange(0, std::memory_order_relaxed);
  const bool pathsWait = pathsLeft_ && took >= measured * kWaitingPathMicroseconds;
  // A lone walker has no one to hand its directories to: they are the
  // work that waits.
  sample.WorkWaits = workers_.size() == 1 || !queue_.empty() || pathsWait ||
                     std::any_of(offered_.begin(), offered_.end(), [](const Offered& offered) {
                       return !offered.Withdrawn && !offered.Exhausted;
                     });
  sample.Walkers = workers_.size();
  sample.Ceiling = ceiling_;
  const Growth growth = WalkersWanted(sample);
  // Too short a look for the system's figures to move: the next one looks
  // from the same times over a longer span.
  if (growth.Measured) {
    sampledAt_ = now;
    sampledTimes_ = times;
  }
  lately_ = growth.Lately;
  if (Stopped() || short_.load(std::memory_order_relaxed))
    return;
  const std::size_t wanted = growth.Walkers;
  if (wanted <= sample.Walkers)
    return;
  // The new share first, so that the walkers give descriptors up before
  // the new ones take theirs.
  SetShare(wanted);
  if (!StartMore(wanted) || workers_.size() >= ceiling_)
    growing_.store(false, std::memory_order_relaxed);
  SetShare(workers_.size());
}

void WorkSharing::RunThread(void* worker) {
  Worker& self = *static_cast<Worker*>(worker);
  // A walk that may grow reads the times once as each walker starts, so
  // that its first look tells how it fared since then.
  if (self.Sharing->settings_.MostThreads == 0)
    self.Sharing->platform_.ReadProcessorTimes();
  try {
    self.Sharing->RunWorker(self);
  } catch (...) {
    self.Sharing->Stop(std::current_exception());
  }
}

void WorkSharing::RunWorker(Worker& worker) {
  for (;;) {
    // A walker stays busy while it holds paths it took: they are its work.
    if (worker.Walk->Idle()) {
      const Work work = worker.HoldsPaths() ? Work::Path : TakeWork(worker, true);
      if (work == Work::None)
        return;
      if (work == Work::Path && !MeasureNextPath(worker)) {
        if (Stopped())
          return;
        if (!worker.HoldsPaths())
          BecomeIdle(worker);
        continue;
      }
    }
    while (!Stopped() && worker.Walk->Step()) {
    }
    if (Stopped())
      return;
    if (!worker.HoldsPaths())
      BecomeIdle(worker);
  }
}

void WorkSharing::Scheduled() {
  while (!Stopped() && ScheduledStep()) {
  }
}

bool WorkSharing::ScheduledStep() {
  std::vector<std::size_t> choices;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    const Worker& worker = *workers_[i];
    if (!worker.WaitingForRoom &&
        (!worker.Walk->Idle() || !queue_.empty() || pathsLeft_ || worker.HoldsPaths()))
      choices.push_back(i);
  }
  if (choices.empty())
    return false;
  Worker& worker = *workers_[choices[settings_.Schedule(choices.size()) % choices.size()]];
  if (worker.Walk->Idle()) {
    const Work work = worker.HoldsPaths() ? Work::Path : TakeWork(worker, false);
    if (work == Work::Path && !MeasureNextPath(worker) && !worker.HoldsPaths())
      BecomeIdle(worker);
  } else if (!worker.Walk->Step() && !worker.HoldsPaths()) {
    BecomeIdle(worker);
  }
  return true;
}

// A walker that finds another reading takes twice as many paths next time,
// so that the walkers of a list that measures fast do not queue for its
// reader (measured: 1,000,000 warm local lines on 15 walkers, 1.1 s and
// 130,000 waits a path at a time, 0.75 s and 75,000 waits up to 16 at a
// time); one that finds the reader free takes half as many, so that the
// paths of a list that waits are spread over all the walkers.
bool WorkSharing::TakePaths(Worker& worker) {
  // What the walker measured before, for a status line drawn while it
  // waits for the list.
  worker.Walk->PublishProgress();
  const bool waited = !pathsLock_.TryLock();
  if (waited)
    pathsLock_.Lock();
  worker.PathsPerTake = waited ? std::min(worker.PathsPerTake * 2, kMostPathsPerTake)
                               : std::max<std::size_t>(worker.PathsPerTake / 2, 1);
  if (worker.Paths.size() < worker.PathsPerTake)
    worker.Paths.resize(worker.PathsPerTake);
  std::size_t held = 0;
  try {
    while (held < worker.PathsPerTake && !pathsEnded_) {
      if (paths_->NextPath(worker.Paths[held]))
        ++held;
      else
        pathsEnded_ = true;
    }
    pathsTaken_ += held;
    if (held > 0 && settings_.Progress != nullptr)
      settings_.Progress->TakeLine(pathsTaken_);
  } catch (...) {
    pathsLock_.Unlock();
    throw;
  }
  const bool ended = pathsEnded_;
  pathsLock_.Unlock();
  worker.NextPath = 0;
  worker.PathsHeld = held;
  if (ended) {
    Locked walk(lock_);
    pathsLeft_ = false;
  }
  return held > 0;
}

bool WorkSharing::MeasureNextPath(Worker& worker) {
  if (!worker.HoldsPaths() && !TakePaths(worker))
    return false;
  const std::string& path = worker.Paths[worker.NextPath++];
  const bool timed = growing_.load(std::memory_order_relaxed);
  const std::uint64_t began = timed ? platform_.MonotonicMicroseconds() : 0;
  MeasureTop(platform_, path, *sizes_, worker.Top);
  if (timed) {
    const std::uint64_t now = platform_.MonotonicMicroseconds();
    pathMicroseconds_.fetch_add(now > began ? now - began : 0, std::memory_order_relaxed);
    pathsMeasured_.fetch_add(1, std::memory_order_relaxed);
  }
  worker.Walk->Add(worker.Top.File);
  // A list of plain files opens no subdirectory: each path counts as an
  // entry met for the start (Walker::Add), and is where the walk looks
  // whether more walkers pay. Only the first walker runs before the start.
  if (!started_)
    StartWalkers(worker.Walk->EntriesSeen());
  else if (growing_.load(std::memory_order_relaxed))
    Sample();
  return !worker.Top.Directory.empty() &&
         worker.Walk->Begin(worker.Top.Directory, worker.Top.ClusterSize);
}

bool WorkSharing::WaitForRoom(Worker& worker, bool canGiveBack) {
  if (settings_.Schedule)
    return WaitForRoomScheduled(worker, canGiveBack);
  Locked held(lock_);
  BeginShortage();
  ++waitingForRoom_;
  worker.MayGiveBack = canGiveBack;
  mayGiveBack_ += canGiveBack ? 1 : 0;
  std::uint64_t seen = roomEvents_;
  calmSince_ = seen;
  bool room = true;
  for (;;) {
    // Another walker goes on alone: this one gives back and waits its turn,
    // even where room was made meanwhile, as trying again beside the one
    // alone takes the descriptors it needs (two walkers with two free took
    // one each, turn about, for ever).
    if (worker.MayGiveBack && runner_ != nullptr && runner_ != &worker) {
      KeepWhatItHolds(worker);
      room = Park(worker);
      break;
    }
    if (roomEvents_ != seen)
      break;
    if (Stopped()) {
      room = false;
      break;
    }
    if (NoRoomToBeMade()) {
      // Every walker with work waits. This one goes on alone, as one thread
      // would, while the others that can give back all they hold and wait
      // their turn: were they all to try again at once, each finding its
      // levels again by name, they would take the few descriptors from one
      // another level by level and none would get far (a livelock). One
      // that cannot give back wakes those that can; where none but this
      // one can, it gives back itself; the run ends only when none can.
      const std::size_t others = mayGiveBack_ - (worker.MayGiveBack ? 1 : 0);
      if (others > 0) {
        if (runner_ == nullptr) {
          runner_ = &worker;
          if (worker.MayGiveBack)
            KeepWhatItHolds(worker);
        }
        lock_.WakeAll();
        lock_.Wait();
        continue;
      }
      if (worker.MayGiveBack) {
        if (GiveBack(worker))
          seen = roomEvents_;
        continue;
      }
      if (GiveBackQueued()) {
        seen = roomEvents_;
        continue;
      }
      room = worker.TriedAloneAt != walkedOn_;
      worker.TriedAloneAt = walkedOn_;
      break;
    }
    lock_.Wait();
  }
  if (worker.MayGiveBack) {
    worker.MayGiveBack = false;
    --mayGiveBack_;
  }
  --waitingForRoom_;
  return room;
}

// Without threads, waiting is running the other walkers' steps until one of
// them has opened or closed a listing. When none can run, every walker with
// work waits: the stack of one of the others, which wait further up this
// thread's calls, gives back what it holds, or this one's where none can.
bool WorkSharing::WaitForRoomScheduled(Worker& worker, bool canGiveBack) {
  {
    Locked held(lock_);
    BeginShortage();
    calmSince_ = roomEvents_;
    worker.MayGiveBack = canGiveBack;
    mayGiveBack_ += canGiveBack ? 1 : 0;
  }
  worker.WaitingForRoom = true;
  const std::uint64_t seen = roomEvents_;
  for (;;) {
    while (roomEvents_ == seen && !Stopped() && ScheduledStep()) {
    }
    if (roomEvents_ != seen || Stopped())
      break;
    Worker* giver = worker.MayGiveBack ? &worker : nullptr;
    for (const auto& other : workers_) {
      if (other.get() != &worker && other->WaitingForRoom && other->MayGiveBack) {
        giver = other.get();
        break;
      }
    }
    Locked held(lock_);
    if (giver != nullptr)
      GiveBack(*giver);
    else if (!GiveBackQueued())
      break;
  }
  worker.WaitingForRoom = false;
  Locked held(lock_);
  if (worker.MayGiveBack) {
    worker.MayGiveBack = false;
    --mayGiveBack_;
  }
  return roomEvents_ != seen;
}

// Under lock_: the directories queued for walkers that are all busy close
// their descriptors, to be found again by name when taken.
bool WorkSharing::GiveBackQueued() {
  bool gave = false;
  for (SharedDirectory& shared : queue_)
    gave = shared.Listing->GiveBack() || gave;
  if (gave) {
    ++roomEvents_;
    lock_.WakeAll();
  }
  return gave;
}

void WorkSharing::KeepWhatItHolds(Worker& worker) {
  worker.MayGiveBack = false;
  --mayGiveBack_;
}

// Under lock_, while another walker goes on alone: the stack gives back what
// it holds, for that one's room, and the walker waits, without waking at
// each listing the other opens, until it is its turn (the one alone went
// idle) or the walk stops. True when it may try again.
bool WorkSharing::Park(Worker& worker) {
  if (worker.Stack->GiveBack())
    ++roomEvents_;
  // Woken even where it held nothing: with this one parked, the one alone
  // may now be the only walker with work, and must see that none can make
  // room but itself.
  lock_.WakeAll();
  ++parked_;
  while (!Stopped() && runner_ != nullptr && runner_ != &worker)
    lock_.Wait();
  --parked_;
  if (Stopped())
    return false;
  runner_ = &worker;
  return true;
}

bool WorkSharing::GiveBack(Worker& worker) {
  KeepWhatItHolds(worker);
  if (!worker.Stack->GiveBack())
    return false;
  // Room made, but the shortage goes on: walkers wait.
  ++roomEvents_;
  lock_.WakeAll();
  return true;
}

void WorkSharing::BeginShortage() {
  if (short_.load(std::memory_order_relaxed))
    return;
  short_.store(true, std::memory_order_relaxed);
  growing_.store(false, std::memory_order_relaxed);
  // The least any stack can walk with: every walker gives up the levels it
  // can at its next open, which makes room for those that wait.
  shareCeiling_ = 2;
  share_.store(2, std::memory_order_relaxed);
  Recount();
}

// Under lock_, at each listing a walker opened or closed during a shortage
// (stacks that give back count their room events themselves, and are no
// step of the walk: walkedOn_ does not move for them): once no walker has
// waited for room over enough of them, the shortage is over. The hand-over comes
// back, and the share grows again, twice what it was at each calm spell, so
// that a limit lowered for good costs a few shortages, not one per open.
void WorkSharing::RoomEvent() {
  ++roomEvents_;
  ++walkedOn_;
  // Parked walkers wait for their turn, not for room: 200 of them woken at
  // each listing the one alone opens kept a processor busy.
  if (waitingForRoom_ > parked_)
    lock_.WakeAll();
  if (waitingForRoom_ > 0 || roomEvents_ - calmSince_ < kCalmRoomEvents)
    return;
  short_.store(false, std::memory_order_relaxed);
  shareCeiling_ = std::min(shareCeiling_ * 2, kMostListingsPerWalker);
  SetShare(workers_.size());
  Recount();
}

void WorkSharing::RoomMade() {
  Locked held(lock_);
  if (short_.load(std::memory_order_relaxed))
    RoomEvent();
}

void WorkSharing::BecomeIdle(Worker& worker) {
  Locked held(lock_);
  --busy_;
  ++idle_;
  Recount();
  // The one alone is done: a parked walker takes its turn.
  if (runner_ == &worker) {
    runner_ = nullptr;
    if (parked_ > 0)
      lock_.WakeAll();
  }
  if (short_.load(std::memory_order_relaxed))
    RoomEvent(); // it holds no listing now
  if (busy_ == 0 && queue_.empty() && !pathsLeft_) {
    stopped_.store(true, std::memory_order_relaxed);
    lock_.WakeAll();
  }
}

WorkSharing::Work WorkSharing::TakeWork(Worker& worker, bool wait) {
  SharedDirectory shared;
  {
    Locked held(lock_);
    while (queue_.empty()) {
      if (Stopped())
        return Work::None;
      // A queued directory first, as it holds a descriptor; a new path
      // only when none waits.
      if (pathsLeft_) {
        --idle_;
        ++busy_;
        Recount();
        return Work::Path;
      }
      if (!wait)
        return Work::None;
      if (!HelpWithOffered())
        lock_.Wait();
    }
    shared = std::move(queue_.front());
    queue_.erase(queue_.begin());
    --idle_;
    ++busy_;
    Recount();
  }
  worker.Walk->Begin(std::move(shared));
  return Work::Directory;
}

bool WorkSharing::Give(ListingStack& stack, ListingHandle listing, SharedDirectory& shared) {
  Locked held(lock_);
  if (Stopped() || short_.load(std::memory_order_relaxed) || idle_ + reserve_ <= queue_.size())
    return false;
  shared.Listing = stack.Detach(listing);
  queue_.push_back(std::move(shared));
  Recount();
  lock_.WakeOne();
  return true;
}

void WorkSharing::Offer(SharedWork& work) {
  if (settings_.Schedule)
    return OfferScheduled(work);
  Locked held(lock_);
  offered_.push_back(Offered{&work});
  lock_.WakeAll();
}

// The schedule picks who takes the next few steps: 0 the owner, which then
// does all that is left itself, or one of the idle walkers.
void WorkSharing::OfferScheduled(SharedWork& work) {
  for (;;) {
    const std::size_t choices = 1 + idle_;
    if (idle_ == 0 || settings_.Schedule(choices) % choices == 0 || !work.DoSome())
      return;
  }
}

void WorkSharing::Withdraw(SharedWork& work) {
  Locked held(lock_);
  auto offered = FindOffered(work);
  if (offered == offered_.end())
    return;
  offered->Withdrawn = true;
  while (offered->Helpers > 0) {
    lock_.Wait();
    // The wake-up may have been one that Give meant for an idle walker.
    if (!queue_.empty())
      lock_.WakeOne();
    offered = FindOffered(work);
  }
  offered_.erase(offered);
}

std::vector<WorkSharing::Offered>::iterator WorkSharing::FindOffered(const SharedWork& work) {
  return std::find_if(offered_.begin(), offered_.end(),
                      [&](const Offered& offered) { return offered.Work == &work; });
}

// Called with lock_ held by an idle walker that found no directory queued:
// takes steps of the first work on offer until none is left, outside the
// lock. False when nothing is on offer.
bool WorkSharing::HelpWithOffered() {
  auto offered = std::find_if(offered_.begin(), offered_.end(), [](const Offered& candidate) {
    return !candidate.Withdrawn && !candidate.Exhausted;
  });
  if (offered == offered_.end())
    return false;
  // Inside the work, outside the lock. Left on every way out, an exception
  // included: the lock is taken again (the caller's Locked releases it) and
  // the counts go back, or the owner would wait in Withdraw for ever.
  struct Helping {
    WorkSharing& Sharing;
    SharedWork& Work;
    Helping(WorkSharing& sharing, std::vector<Offered>::iterator offered)
        : Sharing(sharing), Work(*offered->Work) {
      ++offered->Helpers;
      ++Sharing.helping_;
      Sharing.lock_.Unlock();
    }
    ~Helping() {
      Sharing.lock_.Lock();
      --Sharing.helping_;
      const auto offered = Sharing.FindOffered(Work);
      --offered->Helpers;
      offered->Exhausted = true;
      if (offered->Withdrawn && offered->Helpers == 0)
        Sharing.lock_.WakeAll();
    }
    Helping(const Helping&) = delete;
    Helping& operator=(const Helping&) = delete;
  } helping(*this, offered);
  // Helpers look whether more walkers pay too: in one long listing no
  // walker meets a subdirectory.
  while (!Stopped() && helping.Work.DoSome()) {
    if (growing_.load(std::memory_order_relaxed))
      Sample();
  }
  return true;
}

void WorkSharing::Stop(std::exception_ptr error) {
  Locked held(lock_);
  if (!error_)
    error_ = error;
  stopped_.store(true, std::memory_order_relaxed);
  lock_.WakeAll();
}

} // namespace tally
