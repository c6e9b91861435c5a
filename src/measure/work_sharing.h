// work_sharing.h: the parallel walk: walkers on several threads that hand
// subdirectories to whichever of them is idle.
//
// The parts:
// - Walkers (walker.h): each walks depth first on its own stack of listings
//   and keeps its own sums; the sums are added once, at the end, and the
//   record's wrapping sums do not depend on the order.
// - The hand-over: a walker that opens a subdirectory while the queue holds
//   fewer than one directory per walker and one per idle walker hands it
//   over, already open, instead of entering it. The queue is bounded that
//   way, so memory grows with threads and depth, never with the number of
//   files.
// - The start: the walk begins as the one-thread walk and starts the other
//   threads only once it has met enough entries to share.
// - The descriptor budget: split between the walkers' stacks, with one
//   descriptor kept for each directory that can wait in the queue.
// - The schedule: without threads, the same walkers run one step at a time
//   in an order that a test or a fuzzer chooses.
// - Shared work: a walker whose listing holds much to do that others can
//   do too (the stats of a long listing) offers it; idle walkers that find
//   no directory queued take part of it, and the offer is withdrawn once
//   none is inside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "measure/walk.h"
#include "measure/walker.h"
#include "platform/threads.h"

namespace tally {

class WorkSharing final : public WorkHelpers {
public:
  WorkSharing(Platform& platform, std::int32_t clusterSize, const WalkSettings& settings);
  ~WorkSharing();

  // Walks the tree below `directoryPath` and adds it into `record`.
  void Walk(const std::string& directoryPath, TUsageRecord& record);

  // For walkers: true when a directory handed over now would be taken.
  // `entriesSeen` lets the first walker start the others once it has met
  // enough of the tree. Cheap: one relaxed load once the threads run.
  bool Wanted(std::uint64_t entriesSeen) {
    if (!started_)
      return StartWalkers(entriesSeen);
    return wanted_.load(std::memory_order_relaxed) > 0;
  }

  // Hands `listing`, just opened on `stack`, to an idle walker; false when
  // none wants it any more (the caller then enters it itself).
  bool Give(ListingStack& stack, ListingHandle listing, SharedDirectory& shared);

  // WorkHelpers, for the walkers' stacks. Idle means more walkers idle than
  // directories queued for them. A listing with many stats to share may be
  // the whole tree, so asking also starts the walkers once the first has
  // met enough entries, as a subdirectory met does.
  bool HaveIdle() override {
    if (!started_)
      return StartWalkers(workers_[0]->Walk->EntriesSeen()) &&
             spare_.load(std::memory_order_relaxed);
    return spare_.load(std::memory_order_relaxed);
  }
  void Offer(SharedWork& work) override;
  void Withdraw(SharedWork& work) override;

private:
  struct Worker {
    WorkSharing* Sharing = nullptr;
    std::unique_ptr<ListingStack> Stack;
    std::unique_ptr<Walker> Walk;
  };

  // A new walker with a stack of its own, last in workers_.
  Worker& AddWorker(std::size_t mostOpen);
  bool StartWalkers(std::uint64_t entriesSeen);
  unsigned ThreadsToStart();
  static void RunThread(void* worker);
  void RunWorker(Worker& worker);
  void Scheduled();
  // The queue, under lock_.
  void BecomeIdle();
  bool TakeWork(Worker& worker, bool wait);
  void Recount() {
    wanted_.store(static_cast<int>(idle_ + reserve_) - static_cast<int>(queue_.size()),
                  std::memory_order_relaxed);
    spare_.store(idle_ > queue_.size(), std::memory_order_relaxed);
  }
  // Shared work, under lock_.
  struct Offered {
    SharedWork* Work = nullptr;
    std::size_t Helpers = 0; // walkers inside it now
    bool Withdrawn = false;
    bool Exhausted = false; // a helper found nothing more to take
  };
  std::vector<Offered>::iterator FindOffered(const SharedWork& work);
  bool HelpWithOffered();
  void OfferScheduled(SharedWork& work);
  void Stop(std::exception_ptr error);
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

  Platform& platform_;
  const std::int32_t clusterSize_;
  const WalkSettings& settings_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool started_ = false;

  WorkLock lock_;
  std::vector<SharedDirectory> queue_;
  std::size_t busy_ = 0;    // walkers with a listing open
  std::size_t idle_ = 0;    // walkers started that have none and want one
  std::size_t reserve_ = 0; // directories kept queued beyond those
  std::atomic<int> wanted_{0};
  std::atomic<bool> spare_{false};
  std::vector<Offered> offered_;
  std::atomic<bool> stopped_{false};
  std::exception_ptr error_;
  ThreadGroup threads_;
};

} // namespace tally
