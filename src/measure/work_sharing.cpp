// work_sharing.cpp: the parallel walk (see work_sharing.h for its parts).
#include "measure/work_sharing.h"

#include <algorithm>

namespace tally {
namespace {

// Directories kept in the queue for each walker beyond those that idle
// walkers wait for, so that a walker that runs out takes one at once
// instead of waiting for another to meet a subdirectory (measured: without
// them, 4 walkers took 1.4 to 2 times the parallel reference's time).
constexpr std::size_t kQueuedPerWalker = 2;
// What one walker needs at least: two listings for its stack (a parent and
// the child it opens), one for a directory it waits for while idle, and its
// share of the queue.
constexpr std::size_t kListingsPerWalker = 3 + kQueuedPerWalker;

} // namespace

WorkSharing::WorkSharing(Platform& platform, std::int32_t clusterSize, const WalkSettings& settings)
    : platform_(platform), clusterSize_(clusterSize), settings_(settings) {}

// The threads are joined before the workers they use go.
WorkSharing::~WorkSharing() {
  threads_.JoinAll();
}

WorkSharing::Worker& WorkSharing::AddWorker(std::size_t mostOpen) {
  auto worker = std::make_unique<Worker>();
  worker->Sharing = this;
  worker->Stack = platform_.NewListingStack(mostOpen);
  worker->Walk = std::make_unique<Walker>(*worker->Stack, clusterSize_, this);
  worker->Stack->ShareWorkWith(this);
  workers_.push_back(std::move(worker));
  return *workers_.back();
}

void WorkSharing::Walk(const std::string& directoryPath, TUsageRecord& record) {
  if (!AddWorker(std::min(platform_.ListingBudget(), kMostListingsPerWalker))
           .Walk->Begin(directoryPath))
    return;
  busy_ = 1;

  if (settings_.Schedule) {
    Scheduled();
  } else {
    try {
      RunWorker(*workers_[0]);
    } catch (...) {
      Stop(std::current_exception());
    }
    threads_.JoinAll();
  }
  if (error_)
    std::rethrow_exception(error_);
  for (const auto& worker : workers_)
    AddUsage(record, worker->Walk->Record());
}

unsigned WorkSharing::ThreadsToStart() {
  std::size_t most = settings_.MostThreads != 0
                         ? settings_.MostThreads
                         : std::min(platform_.UsableProcessors(), kAutomaticThreadCeiling);
  most = std::min<std::size_t>(most, kMostThreads);
  most = std::min(most, platform_.ListingBudget() / kListingsPerWalker);
  return static_cast<unsigned>(std::max<std::size_t>(most, 1));
}

bool WorkSharing::StartWalkers(std::uint64_t entriesSeen) {
  if (entriesSeen < settings_.EntriesBeforeThreads)
    return false;
  started_ = true;
  const unsigned walkers = ThreadsToStart();
  if (walkers <= 1)
    return false;
  // Each stack gets its share of the budget less the descriptors of the
  // directories that can wait in the queue.
  const std::size_t perStack =
      std::min(platform_.ListingBudget() / walkers - 1 - kQueuedPerWalker, kMostListingsPerWalker);
  reserve_ = walkers * kQueuedPerWalker;
  workers_[0]->Stack->LimitOpenListings(perStack);
  for (unsigned i = 1; i < walkers; ++i) {
    Worker& worker = AddWorker(perStack);
    {
      // Counted idle before it runs, so that the walkers start handing
      // directories over at once.
      Locked held(lock_);
      ++idle_;
      Recount();
    }
    if (settings_.Schedule)
      continue;
    if (!threads_.Start(RunThread, &worker)) {
      workers_.pop_back();
      Locked held(lock_);
      --idle_;
      Recount();
      break;
    }
  }
  return wanted_.load(std::memory_order_relaxed) > 0;
}

void WorkSharing::RunThread(void* worker) {
  Worker& self = *static_cast<Worker*>(worker);
  try {
    self.Sharing->RunWorker(self);
  } catch (...) {
    self.Sharing->Stop(std::current_exception());
  }
}

void WorkSharing::RunWorker(Worker& worker) {
  for (;;) {
    if (worker.Walk->Idle() && !TakeWork(worker, true))
      return;
    while (!Stopped() && worker.Walk->Step()) {
    }
    if (Stopped())
      return;
    BecomeIdle();
  }
}

void WorkSharing::Scheduled() {
  std::vector<std::size_t> choices;
  while (!Stopped()) {
    choices.clear();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      if (!workers_[i]->Walk->Idle() || !queue_.empty())
        choices.push_back(i);
    }
    if (choices.empty())
      return;
    Worker& worker = *workers_[choices[settings_.Schedule(choices.size()) % choices.size()]];
    if (worker.Walk->Idle())
      TakeWork(worker, false);
    else if (!worker.Walk->Step())
      BecomeIdle();
  }
}

void WorkSharing::BecomeIdle() {
  Locked held(lock_);
  --busy_;
  ++idle_;
  Recount();
  if (busy_ == 0 && queue_.empty()) {
    stopped_.store(true, std::memory_order_relaxed);
    lock_.WakeAll();
  }
}

bool WorkSharing::TakeWork(Worker& worker, bool wait) {
  SharedDirectory shared;
  {
    Locked held(lock_);
    while (queue_.empty()) {
      if (Stopped() || !wait)
        return false;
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
  return true;
}

bool WorkSharing::Give(ListingStack& stack, ListingHandle listing, SharedDirectory& shared) {
  Locked held(lock_);
  if (Stopped() || idle_ + reserve_ <= queue_.size())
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
  SharedWork& work = *offered->Work;
  ++offered->Helpers;
  lock_.Unlock();
  while (!Stopped() && work.DoSome()) {
  }
  lock_.Lock();
  offered = FindOffered(work);
  --offered->Helpers;
  offered->Exhausted = true;
  if (offered->Withdrawn && offered->Helpers == 0)
    lock_.WakeAll();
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
