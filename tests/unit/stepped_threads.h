// stepped_threads.h: the walk on real threads that run one at a time, in
// the order a schedule picks, for tests that must hold in every
// interleaving of the threaded walk itself.
//
// A test build of platform/threads.h (stepped_threads.cpp) passes a baton:
// only the thread that holds it runs. Each take and let-go of one of the
// walk's locks (and, where asked, of every lock: the fake's, at each
// platform call), and each wait, is a choice point, where the schedule picks
// which thread that can run goes on (choice 0: the one that runs now, where
// it can); so is a wake-up of one waiter where several wait (which one). A thread that waits for a
// lock held by another cannot run; one that waits for a wake-up runs only once woken (or, for a
// wait with a time bound, when the schedule picks its time-out).
//
// Where no thread can run and some wait, the walk hangs: one of the threads
// that wait ends its wait by throwing SteppedWalkAborted, which the walk
// passes to its caller as it passes any failure. Where the schedule throws
// (past its step bound: a livelock), the next wait or lock taken of a lock
// made during the stepped run throws the same. Either way the threads then
// run one after the other, every lock open and every wait returning at
// once, until the walk has stopped and they have all ended.
#pragma once

#include <cstddef>

#include "measure/walk.h"

namespace tally {

struct SteppedWalkAborted {};

class SteppedThreads {
public:
  enum class End { Ran, Hang, Livelock };
  // The choice points: at the locks made during the stepped run (the
  // walk's), or at every lock, those made before it (the fake's) too.
  enum class Points { WalkLocks, EveryLock };

  // The calling thread becomes the first stepped thread and holds the
  // baton; the threads that ThreadGroup starts from now on are stepped
  // too. Locks made before keep working for the calling thread alone, and
  // never throw. One stepped run at a time.
  SteppedThreads(WalkSchedule schedule, Points points);
  // Once every thread started has been joined.
  ~SteppedThreads();
  SteppedThreads(const SteppedThreads&) = delete;
  SteppedThreads& operator=(const SteppedThreads&) = delete;

  End Ended() const;
  // Threads started, the calling one included.
  std::size_t Threads() const;
};

} // namespace tally
