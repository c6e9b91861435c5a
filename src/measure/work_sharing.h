// work_sharing.h: the parallel walk: walkers on several threads that hand
// subdirectories to whichever of them is idle.
//
// The parts, each with its own state:
// - Walkers (walker.h): each walks depth first on its own stack of listings
//   and keeps its own sums; the sums are added once, at the end, and the
//   record's wrapping sums do not depend on the order.
// - The queue and hand-over (walk_queue.h): subdirectories handed from a
//   walker to an idle one as names below their parents, opened by the
//   walker that takes them.
// - The crew (crew.h): starting the walkers, and growing an automatic walk.
// - The room (room.h): the descriptor budget, and the walkers' turns while
//   the system has no descriptor to give, which its rules decide
//   (room_rules.h).
// - Offered work (offered_work.h): a listing's stats that idle walkers help
//   with.
// - The path feed (path_feed.h): the paths of a walk over many of them.
// This file ties them together: a walker's loop on its thread, or, without
// threads, the same walkers run one step at a time in an order that a test
// or a fuzzer chooses (the schedule), where a walker that waits for room
// sleeps by running the others' steps.
//
// Locking: one lock, lock_, guards the queue, the room's turns, the offers
// and the crew once its threads run; each part's header says which of its
// fields it guards. The path feed has a second lock for its source.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "measure/crew.h"
#include "measure/measure_path.h"
#include "measure/offered_work.h"
#include "measure/path_feed.h"
#include "measure/room.h"
#include "measure/walk.h"
#include "measure/walk_queue.h"
#include "measure/walker.h"
#include "platform/threads.h"

namespace tally {

class WorkSharing final : public Handover {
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
    if (!crew_.Started())
      return crew_.Start(entriesSeen);
    crew_.SampleIfGrowing();
    return queue_.Wanted();
  }

  std::size_t ListingShare() const override { return room_.Share(); }
  bool Give(SharedDirectory& shared) override;
  std::size_t Hand(std::vector<SharedDirectory>& batch, std::size_t held,
                   std::size_t more) override;
  // While descriptors are short, a listing opened or closed may have made
  // room for a walker that waits.
  void ListingsMoved() override {
    if (room_.Short())
      room_.RoomMade();
    // Also where the walk looks whether more walkers pay: a walk of
    // directories that hold only files meets no subdirectory for long (on
    // a share, 1,000 directories of 20 files each were looked at every
    // 30 ms, not every 5).
    crew_.SampleIfGrowing();
  }

  // For the walkers' stacks, through their Workers (WorkHelpers, platform.h).
  // Idle means more walkers idle than
  // directories queued for them. A listing with many stats to share may be
  // the whole tree, so asking starts the walkers, as a subdirectory met
  // does. It is asked at every entry of such a listing, so it reads no
  // clock once they run: the walkers that help look whether more pay.
  bool HaveIdle() {
    if (!crew_.Started())
      crew_.Start(crew_.At(0).Walk->EntriesSeen());
    return queue_.Spare();
  }
  // Returns the steps of `work` that idle walkers took at once (in a
  // schedule; on threads they take them later, and count them themselves).
  std::size_t Offer(SharedWork& work);
  void Withdraw(SharedWork& work) { offered_.Withdraw(work, queue_); }

  // For a walker's stack that has no descriptor left to open with.
  bool WaitForRoom(Worker& worker, bool canGiveBack);

private:
  // What an idle walker takes: a queued directory (begun, or found gone:
  // the walker is idle again), or the next path (to measure, outside the
  // lock), or nothing.
  enum class Work : std::uint8_t { None, Directory, Path };

  // Adds the walkers' sums into `record` once the walk has ended.
  void Run(TUsageRecord& record);
  // Measures the walker's next path up to its walk: true when it was a
  // directory that `worker` now walks, false when it was not (a plain file
  // is counted) or no path was left. Throws what the source throws.
  bool MeasureNextPath(Worker& worker);
  static void RunThread(void* worker);
  void RunWorker(Worker& worker);
  void Scheduled();
  // Runs one step of a walker the schedule picks among those that can run;
  // false when none can.
  bool ScheduledStep();
  bool WaitScheduled(Worker& worker, bool canGiveBack);
  void Runnable(std::vector<std::size_t>& walkers);
  void Step(Worker& worker);
  void StepsBeforeTheWait(Worker& worker);
  // Under lock_: a walker further up the thread's calls that has not begun
  // its wait begins it; false where none is left.
  bool EnterOnBehalf();
  // Under lock_: the one alone, further up, parks, and `parked` takes its
  // turn (Room::PassTurnInward).
  bool PassTurnInward(Worker& parked);
  // With the lock held, as on threads, though it lets it go meanwhile.
  void SleepScheduled(Worker& worker);
  // Under lock_: the walkers that wait further up the thread's calls and
  // were woken take their turns but those that end their waits; true when
  // one took a turn.
  bool TurnsOfTheWoken(const Worker& sleeper);
  std::size_t OfferScheduled(SharedWork& work);
  // Under lock_.
  void BecomeIdle(Worker& worker);
  void WakeForQueued(std::size_t queued);
  void GoIdle(Worker& worker);
  // `finished`: the walker has just run out of work and goes idle first.
  Work TakeWork(Worker& worker, bool wait, bool finished = false);
  void Stop(std::exception_ptr error);
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

  Platform& platform_;
  const WalkSettings& settings_;
  // Read by every walker at every step, on a cache line of its own.
  alignas(64) std::atomic<bool> stopped_{false};
  alignas(64) WorkLock lock_;
  std::exception_ptr error_;
  WalkQueue queue_;
  OfferedWork offered_;
  PathFeed paths_;
  Room room_;
  // Last, so that the walkers' threads are joined before the parts they use go.
  Crew crew_;
};

} // namespace tally
