// offered_work.cpp: work offered to idle walkers, and their help with it.
#include "measure/offered_work.h"

#include <algorithm>

#include "measure/crew.h"
#include "measure/walk_queue.h"

namespace tally {

void OfferedWork::Offer(SharedWork& work) {
  Locked held(lock_);
  offered_.push_back(Offered{&work});
  ++offers_;
  lock_.WakeAll();
}

void OfferedWork::Withdraw(SharedWork& work, const WalkQueue& queue) {
  Locked held(lock_);
  auto offered = Find(work);
  if (offered == offered_.end())
    return;
  offered->Withdrawn = true;
  while (offered->Helpers > 0) {
    lock_.Wait();
    // The wake-up may have been one that a hand-over meant for an idle walker.
    if (!queue.Empty())
      lock_.WakeOne();
    offered = Find(work);
  }
  offered_.erase(offered);
}

bool OfferedWork::Open() const {
  return std::any_of(offered_.begin(), offered_.end(), [](const Offered& offered) {
    return !offered.Withdrawn && !offered.Exhausted;
  });
}

std::vector<OfferedWork::Offered>::iterator OfferedWork::Find(const SharedWork& work) {
  return std::find_if(offered_.begin(), offered_.end(),
                      [&](const Offered& offered) { return offered.Work == &work; });
}

bool OfferedWork::Help(const std::atomic<bool>& stopped, Crew& crew, Worker& helper) {
  auto offered = std::find_if(offered_.begin(), offered_.end(), [](const Offered& candidate) {
    return !candidate.Withdrawn && !candidate.Exhausted;
  });
  if (offered == offered_.end())
    return false;
  // Inside the work, outside the lock. Left on every way out, an exception
  // included: the lock is taken again (the caller's Locked releases it) and
  // the counts go back, or the owner would wait in Withdraw for ever.
  struct Helping {
    OfferedWork& Offers;
    SharedWork& Work;
    bool Parked = false; // left with steps still to take
    Helping(OfferedWork& offers, std::vector<Offered>::iterator offered)
        : Offers(offers), Work(*offered->Work) {
      ++offered->Helpers;
      ++Offers.helping_;
      Offers.lock_.Unlock();
    }
    ~Helping() {
      Offers.lock_.Lock();
      --Offers.helping_;
      const auto offered = Offers.Find(Work);
      --offered->Helpers;
      offered->Exhausted = offered->Exhausted || !Parked;
      if (offered->Withdrawn && offered->Helpers == 0)
        Offers.lock_.WakeAll();
    }
    Helping(const Helping&) = delete;
    Helping& operator=(const Helping&) = delete;
  } helping(*this, offered);
  // Counted as they are taken: the owner delivers the entries only once
  // all are, in one burst a batch that the walk's rate would not see
  // until then. Helpers look whether more walkers pay too: in one long
  // listing no walker meets a subdirectory. A helper that a try added and
  // the crew parks stops at once, or the rate after the try would still be
  // its.
  while (!stopped.load(std::memory_order_relaxed)) {
    if (crew.ToPark(helper)) {
      helping.Parked = true;
      break;
    }
    const std::size_t steps = helping.Work.DoSome();
    if (steps == 0)
      break;
    helper.Walk->CountSteps(steps);
    crew.SampleIfGrowing();
  }
  return true;
}

} // namespace tally
