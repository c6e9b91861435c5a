// crew.h: the parallel walk's walkers: starting them, and growing an
// automatic walk while more of them pay.
//
// The walk begins as the one-thread walk and starts the other threads once
// it has met enough entries to share or has run long enough. An automatic
// walk starts a few walkers (kStartingWalkers), and as many as there are
// processors (up to 16) once those keep theirs busy. Every few
// milliseconds one of them gathers a sample of how the walk went (how many
// entries the walkers finished, and the processor times), and the growth
// rule (growth.h) answers how many walkers should be at work; the crew
// starts them, up to a ceiling that the descriptor budget bounds too, or
// parks the ones a try added that did not pay: a parked walker takes no
// work (it ends nothing it began) and waits until a later try wakes it or
// the walk ends.
//
// Locking: the walkers, once more than one runs, their parked flags and the
// samples are guarded by the walk's lock (work_sharing.h); whether the walk
// grows, when it looks next and how many walkers are at work are atomics
// that the walkers read without it. Parked walkers wait on a lock of their
// own, taken after the walk's and never held while taking it. Before the
// start only the first walker runs, and nothing is locked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "measure/growth.h"
#include "measure/path_feed.h"
#include "measure/room.h"
#include "measure/walk.h"
#include "measure/walker.h"
#include "platform/threads.h"

namespace tally {

class OfferedWork;
class WalkQueue;
class WorkSharing;

// One walker and what the parts of the walk keep of it; its stack asks it
// for room, so the walk knows who waits, and offers it its shared work, so
// that the steps it takes itself count as its walker's.
struct Worker final : ListingRoom, WorkHelpers {
  WorkSharing* Sharing = nullptr;
  std::unique_ptr<ListingStack> Stack;
  std::unique_ptr<Walker> Walk;
  RoomSeat Seat;
  HeldPaths Paths;
  std::size_t Index = 0; // among the crew's walkers, in the order started
  // Under the walk's lock: parked, it no longer counts among the idle
  // walkers that want work.
  bool Parked = false;
  bool WaitForRoom(bool canGiveBack) override;
  bool HaveIdle() override;
  void Offer(SharedWork& work) override;
  void Withdraw(SharedWork& work) override;
  void CountSteps(std::size_t steps) override;
};

class Crew {
public:
  // Parts of the walk the crew reads as it starts walkers and gathers
  // samples; `run` is the thread entry of a walker, given its Worker.
  struct Parts {
    WorkSharing& Owner;
    WorkLock& Lock;
    WalkQueue& Queue;
    Room& DescriptorRoom;
    OfferedWork& Offered;
    PathFeed& Paths;
    const std::atomic<bool>& Stopped;
    void (*Run)(void* worker);
  };
  Crew(Platform& platform, const WalkSettings& settings, const Parts& parts)
      : platform_(platform), settings_(settings), parts_(parts) {}
  ~Crew() { threads_.JoinAll(); }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // The first walker, before the walk begins.
  Worker& AddFirst();
  // Notes the clock as the walk begins.
  void Begin() { startedAt_ = platform_.MonotonicMicroseconds(); }
  // On the first walker: starts the others once the walk has met
  // `entriesSeen` entries or run long enough. True when a directory handed
  // over now would be taken.
  bool Start(std::uint64_t entriesSeen);
  bool Started() const { return started_; }

  // Without the lock: the walk may still grow.
  bool Growing() const { return growing_.load(std::memory_order_relaxed); }
  // At most once every few milliseconds, on one walker: looks whether more
  // walkers pay, and starts them.
  void SampleIfGrowing() {
    if (Growing())
      Sample();
  }
  // Under the lock: the walk grows no more (descriptors ran short).
  void StopGrowing() { growing_.store(false, std::memory_order_relaxed); }

  // Without the lock: `worker` may take no work now.
  bool ToPark(const Worker& worker) const {
    return worker.Index >= atWork_.load(std::memory_order_relaxed);
  }
  // Under the walk's lock, by a walker that ToPark and has no work: it
  // leaves the idle ones and, on threads, waits (the walk's lock released)
  // until it is woken for work or the walk stops. In a schedule it only
  // leaves the idle ones, and is not run until woken.
  void Park(Worker& worker);
  bool Parked(const Worker& worker) const { return worker.Parked; }
  // Under the walk's lock, once it has stopped: ends the parked walkers'
  // waits.
  void WakeParked();

  // Under the lock once the walkers run.
  std::size_t Walkers() const { return workers_.size(); }
  Worker& At(std::size_t index) { return *workers_[index]; }
  // Once the walk has ended: waits for every thread.
  void JoinAll() { threads_.JoinAll(); }

private:
  Worker& AddWorker(std::size_t mostOpen);
  // Under the lock: starts walkers until there are `walkers`; false when the
  // system gave no thread (or no memory) for one.
  bool StartMore(std::size_t walkers);
  void Sample();
  // Under the lock: has `walkers` walkers at work, starting, parking or
  // waking them.
  void SetAtWork(std::size_t walkers);
  // Under the lock: the entries the walkers have finished, as published.
  std::uint64_t Delivered() const;

  Platform& platform_;
  const WalkSettings& settings_;
  const Parts parts_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool started_ = false;
  std::uint64_t startedAt_ = 0; // the platform's clock when the walk began
  std::size_t processors_ = 1;
  std::size_t ceiling_ = 1; // the most walkers this walk may have
  // Read by every walker at every open while the walk may grow.
  alignas(64) std::atomic<bool> growing_{false};
  std::atomic<std::uint64_t> nextSample_{0};
  // Read by every idle walker as it looks for work.
  std::atomic<std::size_t> atWork_{1};
  alignas(64) std::uint64_t sampledAt_ = 0;
  ProcessorTimes sampledTimes_;
  std::uint64_t sampledDelivered_ = 0;
  std::uint64_t sampledOffers_ = 0;
  GrowthState growth_;
  WorkLock parkLock_; // the parked walkers' wait
  // Last, so that its threads are joined before anything they use goes.
  ThreadGroup threads_;
};

} // namespace tally
