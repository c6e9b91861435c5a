// offered_work.h: work that a walker offers to the idle ones, such as the
// stats of one read of a long listing (SharedWork, platform.h).
//
// A walker whose listing holds much that others can do too offers it; idle
// walkers that find no directory queued take part of it, and the offer is
// withdrawn once none is inside it.
//
// Locking: the offers and the count of helpers are guarded by the walk's
// lock (work_sharing.h). Offer and Withdraw take it themselves; Help is
// called with it held and leaves it while inside the work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "platform/threads.h"

namespace tally {

class Crew;
class WalkQueue;
struct Worker;

class OfferedWork {
public:
  explicit OfferedWork(WorkLock& lock) : lock_(lock) {}

  void Offer(SharedWork& work);
  // Returns once no helper is inside `work`. A wake-up it takes meant for
  // an idle walker (a directory queued meanwhile) is passed on.
  void Withdraw(SharedWork& work, const WalkQueue& queue);

  // Under the lock, by an idle walker that found no directory queued: takes
  // steps of the first work on offer until none is left or the crew parks
  // `helper`, outside the lock, counting them as its walker's and looking
  // between them whether the crew should grow. False when nothing is on
  // offer.
  bool Help(const std::atomic<bool>& stopped, Crew& crew, Worker& helper);
  // Under the lock: work on offer that helpers have not run out of.
  bool Open() const;
  // Under the lock: idle walkers inside offered work now.
  std::size_t Helping() const { return helping_; }
  // Under the lock: the offers made so far.
  std::uint64_t Offers() const { return offers_; }

private:
  struct Offered {
    SharedWork* Work = nullptr;
    std::size_t Helpers = 0; // walkers inside it now
    bool Withdrawn = false;
    bool Exhausted = false; // a helper found nothing more to take
  };
  std::vector<Offered>::iterator Find(const SharedWork& work);

  WorkLock& lock_;
  std::vector<Offered> offered_;
  std::size_t helping_ = 0;
  std::uint64_t offers_ = 0;
};

} // namespace tally
