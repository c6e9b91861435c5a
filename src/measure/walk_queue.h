// walk_queue.h: the parallel walk's queue of directories handed from one
// walker to another, and the counts of walkers with and without work.
//
// A walker that meets a subdirectory while the queue holds fewer directories
// than there are idle walkers, plus a small reserve for walkers about to run
// out, hands it over as a name below its parent, before opening it, instead
// of entering it. The queue is bounded that way, so memory grows with
// threads and depth, never with the number of files or subdirectories. A
// walker that meets a run of subdirectories in one read holds places for
// them first (Hold), so that it can hand them over together: the places
// held count as queued.
//
// Locking: everything but the two flags is guarded by the walk's lock
// (work_sharing.h), which the caller holds. The flags are written under it
// and read without it, with relaxed loads, by every walker at every open.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "measure/walker.h"

namespace tally {

// Directories kept in the queue for each processor beyond those that idle
// walkers wait for, so that a walker that runs out takes one at once
// instead of waiting for another to meet a subdirectory (measured: without
// them, 4 walkers took 1.4 to 2 times the parallel reference's time). Per
// processor as the walk starts: walkers beyond the processors that do not
// wait in the system would only hand over more (a warm walk of 1,000,000
// files on 64 threads: 0.165 s with two per processor, 0.190 s with two per
// walker). Once an automatic walk has grown past the processors, as its
// walkers wait in the system, per walker: there one walker that lists a
// directory of many subdirectories hands out the names for all of them, and
// while it walks one of its own the others must find names queued (a
// thousand subdirectories of 20 files on the waiting file system, 73
// walkers: 0.59 s with two per processor, 0.45 s with two per walker; the
// bushy tree of as many files 0.45 and 0.43 s). Names cost no descriptor of
// their own and a few dozen bytes each, so the queue stays bounded by the
// walkers.
constexpr std::size_t kQueuedPerWalker = 2;

class WalkQueue {
public:
  // Without the lock: a directory handed over now would be taken.
  bool Wanted() const { return wanted_.load(std::memory_order_relaxed) > 0; }
  // Without the lock: more walkers idle than directories queued for them.
  bool Spare() const { return spare_.load(std::memory_order_relaxed); }

  // The rest under the walk's lock.
  bool Empty() const { return head_ == queue_.size(); }
  std::size_t Busy() const { return busy_; } // walkers with a listing open
  std::size_t Idle() const { return idle_; } // walkers started that have none and want one
  // Directories kept queued beyond those that idle walkers wait for.
  void SetReserve(std::size_t reserve) { reserve_ = reserve; }
  // A walker starts busy (the first one, with the top open) or idle.
  void AddBusy() { ++busy_; }
  void AddIdle() { ++idle_; }
  void RemoveIdle() { --idle_; }
  // An idle walker takes work, or a busy one has none left.
  void TakeOn() {
    --idle_;
    ++busy_;
  }
  void GoIdle() {
    --busy_;
    ++idle_;
  }
  // True when a directory handed over now would be kept.
  bool Accepts() const { return idle_ + reserve_ > Queued(); }
  // Holds up to `most` places for directories to come; returns how many.
  std::size_t Hold(std::size_t most);
  void LetGo(std::size_t held) { held_ -= held; }
  void Push(SharedDirectory shared) { queue_.push_back(std::move(shared)); }
  SharedDirectory PopFront();
  // Has every queued directory let go of its parent's descriptor, to be
  // found again by name when taken; false when none held one.
  bool GiveBackQueued();
  // Sets the flags from the counts; `handOverStopped` while descriptors are
  // short, when no directory is handed over.
  void Recount(bool handOverStopped);

private:
  // Queued, and places held for more.
  std::size_t Queued() const { return queue_.size() - head_ + held_; }

  // Read by every walker at every open, so each has a cache line of its
  // own, away from what the lock guards.
  alignas(64) std::atomic<int> wanted_{0};
  std::atomic<bool> spare_{false};
  // Taken from head_ on: those before it are spent, and dropped once they
  // are many, so a take moves nothing.
  alignas(64) std::vector<SharedDirectory> queue_;
  std::size_t head_ = 0;
  std::size_t held_ = 0;
  std::size_t busy_ = 0;
  std::size_t idle_ = 0;
  std::size_t reserve_ = 0;
};

} // namespace tally
