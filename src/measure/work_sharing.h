// work_sharing.h: the parallel walk: walkers on several threads that hand
// subdirectories to whichever of them is idle.
//
// The parts:
// - Walkers (walker.h): each walks depth first on its own stack of listings
//   and keeps its own sums; the sums are added once, at the end, and the
//   record's wrapping sums do not depend on the order.
// - The hand-over: a walker that opens a subdirectory while the queue holds
//   fewer directories than there are idle walkers, plus a small reserve for
//   walkers about to run out, hands it over, already open, instead of
//   entering it. The queue is bounded that way, so memory grows with threads
//   and depth, never with the number of files.
// - The start: the walk begins as the one-thread walk and starts the other
//   threads once it has met enough entries to share or has run long enough.
// - The growth: an automatic walk starts as many walkers as there are
//   processors. Every few milliseconds one of them compares the processor
//   time the process used with the time that passed: while every walker has
//   work and the processors are mostly left unused (the walkers wait for a
//   cold disk or a network file system), more walkers are started, up to a
//   ceiling that the descriptor budget bounds too. The rule itself is a part
//   of its own (growth.h); the walk gathers its samples.
// - The descriptor budget: split between the walkers' stacks, with one
//   descriptor kept for each directory that can wait in the queue; each
//   walker applies a new share at its next open.
// - Room: when the system has no descriptor to give, the walk stops handing
//   over, lowers every stack's share to the least, lets the queue drain and
//   has the walker that waits try again whenever another has opened or
//   closed a listing. When every walker with work waits for room, walkers
//   give back all they hold (to find it again by name later), one after the
//   other, until what is left is what one thread would hold; only then, and
//   when no queued directory can still be taken, is the run given up. Once the
//   walkers have opened and closed listings for a while with none waiting,
//   the shortage is over: the hand-over comes back, and the shares grow
//   again step by step.
// - The schedule: without threads, the same walkers run one step at a time
//   in an order that a test or a fuzzer chooses.
// - Shared work: a walker whose listing holds much to do that others can
//   do too (the stats of a long listing) offers it; idle walkers that find
//   no directory queued take part of it, and the offer is withdrawn once
//   none is inside it.
// - Paths: a walk over many paths (a response file's lines) has its walkers
//   take the next path whenever no directory is queued for them: each
//   measures it as MeasurePath does up to the walk (a plain file counted at
//   once) and walks a directory as its top, with that path's own cluster
//   size, handing subdirectories over as in any walk. Paths are read only
//   as walkers take them (one at a time, or a few while walkers would queue
//   for the reader), so the paths in flight are never more than a few per
//   walker and the directories queued for them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "measure/growth.h"
#include "measure/measure_path.h"
#include "measure/walk.h"
#include "measure/walker.h"
#include "platform/threads.h"

namespace tally {

class WorkSharing final : public Handover, public WorkHelpers {
public:
  WorkSharing(Platform& platform, const WalkSettings& settings);
  ~WorkSharing();

  // Walks the tree below `directoryPath` and adds it into `record`, each
  // file rounded with `clusterSize`.
  void Walk(const std::string& directoryPath, std::int32_t clusterSize, TUsageRecord& record);

  // Measures every path of `source` (see WalkPaths in walk.h) and adds them
  // into `record`.
  void WalkPaths(PathSource& source, ClusterSizes& sizes, TUsageRecord& record);

  // Handover, for the walkers. Wanted is cheap once the threads run: a
  // relaxed load, and a clock read while the walk may grow.
  bool Wanted(std::uint64_t entriesSeen) override {
    if (!started_)
      return StartWalkers(entriesSeen);
    if (growing_.load(std::memory_order_relaxed))
      Sample();
    return wanted_.load(std::memory_order_relaxed) > 0;
  }

  std::size_t ListingShare() const override { return share_.load(std::memory_order_relaxed); }
  bool Give(ListingStack& stack, ListingHandle listing, SharedDirectory& shared) override;
  // While descriptors are short, a listing opened or closed may have made
  // room for a walker that waits.
  void ListingsMoved() override {
    if (short_.load(std::memory_order_relaxed))
      RoomMade();
  }

  // WorkHelpers, for the walkers' stacks. Idle means more walkers idle than
  // directories queued for them. A listing with many stats to share may be
  // the whole tree, so asking starts the walkers, as a subdirectory met
  // does. It is asked at every entry of such a listing, so it reads no
  // clock once they run: the walkers that help look whether more pay.
  bool HaveIdle() override {
    if (!started_)
      StartWalkers(workers_[0]->Walk->EntriesSeen());
    return spare_.load(std::memory_order_relaxed);
  }
  void Offer(SharedWork& work) override;
  void Withdraw(SharedWork& work) override;

private:
  // One walker; its stack asks it for room, so the walk knows who waits.
  struct Worker final : ListingRoom {
    WorkSharing* Sharing = nullptr;
    std::unique_ptr<ListingStack> Stack;
    std::unique_ptr<Walker> Walk;
    bool WaitingForRoom = false; // the schedule's walkers only
    // Where the walk had got to (walkedOn_) when it last tried again though
    // no other walker could make room (what they closed before the shortage
    // was seen made no room event): once more only after a walker has
    // opened or closed a listing since, not for its own giving back.
    std::uint64_t TriedAloneAt = ~std::uint64_t{0};
    // Waits for room now where its stack can give back what it holds, and
    // has not yet been asked to.
    bool MayGiveBack = false;
    bool WaitForRoom(bool canGiveBack) override { return Sharing->WaitForRoom(*this, canGiveBack); }
    // The paths this walker took at once and has not all measured yet, and
    // what it found for the last: kept, so that their buffers serve every
    // path it takes.
    std::vector<std::string> Paths;
    std::size_t NextPath = 0;
    std::size_t PathsHeld = 0;
    std::size_t PathsPerTake = 1;
    MeasuredTop Top;
    bool HoldsPaths() const { return NextPath < PathsHeld; }
  };
  // What an idle walker takes: a queued directory (begun), or the next path
  // (to measure, outside the lock), or nothing.
  enum class Work : std::uint8_t { None, Directory, Path };

  // A new walker with a stack of its own, last in workers_.
  Worker& AddWorker(std::size_t mostOpen);
  // Adds the walkers' sums into `record` once the walk has ended.
  void Run(TUsageRecord& record);
  // Takes the next path (from those the walker holds, or more from the
  // source) and measures it up to its walk: true when it was a directory
  // that `worker` now walks, false when it was not (a plain file is
  // counted) or no path was left. Throws what the source throws.
  bool MeasureNextPath(Worker& worker);
  // Reads the walker's next few paths from the source; false when none is left.
  bool TakePaths(Worker& worker);
  bool StartWalkers(std::uint64_t entriesSeen);
  // Under lock_: starts walkers until there are `walkers`; false when the
  // system gave no thread (or no memory) for one.
  bool StartMore(std::size_t walkers);
  void SetShare(std::size_t walkers);
  void Sample();
  static void RunThread(void* worker);
  void RunWorker(Worker& worker);
  void Scheduled();
  // Runs one step of a walker the schedule picks among those that can run;
  // false when none can.
  bool ScheduledStep();
  bool WaitForRoom(Worker& worker, bool canGiveBack);
  bool WaitForRoomScheduled(Worker& worker, bool canGiveBack);
  // Under lock_, when no room can be made otherwise: has `worker`'s stack
  // give back what it holds; false when it held nothing.
  bool GiveBack(Worker& worker);
  void KeepWhatItHolds(Worker& worker);
  bool Park(Worker& worker);
  bool GiveBackQueued();
  // Under lock_.
  void BeginShortage();
  bool NoRoomToBeMade() const { return waitingForRoom_ >= busy_ && (queue_.empty() || idle_ == 0); }
  void RoomMade();
  void RoomEvent();
  // The queue, under lock_.
  void BecomeIdle(Worker& worker);
  Work TakeWork(Worker& worker, bool wait);
  void Recount() {
    const int wanted = short_.load(std::memory_order_relaxed)
                           ? 0
                           : static_cast<int>(idle_ + reserve_) - static_cast<int>(queue_.size());
    // Stored only when it changes: every walker reads it at every open.
    if (wanted_.load(std::memory_order_relaxed) != wanted)
      wanted_.store(wanted, std::memory_order_relaxed);
    const bool spare = idle_ > queue_.size();
    if (spare_.load(std::memory_order_relaxed) != spare)
      spare_.store(spare, std::memory_order_relaxed);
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
  const WalkSettings& settings_;
  // A walk over paths: where they come from, read by one walker at a time
  // under pathsLock_, and the cluster sizes of their volumes.
  PathSource* paths_ = nullptr;
  ClusterSizes* sizes_ = nullptr;
  WorkLock pathsLock_;
  bool pathsEnded_ = false;    // under pathsLock_: the source gave its last
  std::size_t pathsTaken_ = 0; // under pathsLock_: the lines taken so far
  std::vector<std::unique_ptr<Worker>> workers_;
  bool started_ = false;
  std::uint64_t startedAt_ = 0; // the platform's clock when the walk began
  std::size_t processors_ = 1;
  std::size_t ceiling_ = 1; // the most walkers this walk may have

  // Read by every walker at every step or open, so each has a cache line of
  // its own, away from what the queue's lock guards.
  alignas(64) std::atomic<bool> stopped_{false};
  alignas(64) std::atomic<int> wanted_{0};
  alignas(64) std::atomic<bool> growing_{false};
  std::atomic<bool> spare_{false}; // more walkers idle than directories queued
  std::atomic<bool> short_{false}; // descriptors have run out somewhere
  std::atomic<std::size_t> share_{0};
  std::atomic<std::uint64_t> nextSample_{0};
  // Paths measured while the walk may grow, since it last looked, and the
  // time their tests took.
  std::atomic<std::uint64_t> pathsMeasured_{0};
  std::atomic<std::uint64_t> pathMicroseconds_{0};

  alignas(64) WorkLock lock_;
  std::vector<SharedDirectory> queue_;
  std::size_t busy_ = 0;    // walkers with a listing open
  std::size_t idle_ = 0;    // walkers started that have none and want one
  std::size_t helping_ = 0; // idle walkers inside offered work
  std::size_t reserve_ = 0; // directories kept queued beyond those
  std::vector<Offered> offered_;
  std::size_t waitingForRoom_ = 0;
  bool pathsLeft_ = false;      // the source may give more paths
  std::size_t mayGiveBack_ = 0; // waiting walkers with MayGiveBack
  // Once every walker with work waited for room: the one that goes on
  // alone while those parked (gave back all, wait for their turn) wait.
  Worker* runner_ = nullptr;
  std::size_t parked_ = 0;
  std::uint64_t roomEvents_ = 0; // listings opened or closed while short
  // Of them, those the walkers opened or closed as they walked on (not a
  // stack giving back what it held).
  std::uint64_t walkedOn_ = 0;
  std::uint64_t calmSince_ = 0; // roomEvents_ when a walker last waited
  // The most a stack's share may be: lowered to the least by a shortage,
  // doubled at each calm spell after it.
  std::size_t shareCeiling_ = kMostListingsPerWalker;
  std::uint64_t sampledAt_ = 0;
  ProcessorTimes sampledTimes_;
  ProcessorsLately lately_;
  std::exception_ptr error_;
  ThreadGroup threads_;
};

} // namespace tally
