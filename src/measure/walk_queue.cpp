// walk_queue.cpp: the queue of directories handed between walkers.
#include "measure/walk_queue.h"

namespace tally {

SharedDirectory WalkQueue::PopFront() {
  SharedDirectory shared = std::move(queue_.front());
  queue_.erase(queue_.begin());
  return shared;
}

bool WalkQueue::GiveBackQueued() {
  bool gave = false;
  for (SharedDirectory& shared : queue_)
    gave = shared.Listing->GiveBack() || gave;
  return gave;
}

void WalkQueue::Recount(bool handOverStopped) {
  const int wanted =
      handOverStopped ? 0 : static_cast<int>(idle_ + reserve_) - static_cast<int>(queue_.size());
  // Stored only when it changes: every walker reads it at every open.
  if (wanted_.load(std::memory_order_relaxed) != wanted)
    wanted_.store(wanted, std::memory_order_relaxed);
  const bool spare = idle_ > queue_.size();
  if (spare_.load(std::memory_order_relaxed) != spare)
    spare_.store(spare, std::memory_order_relaxed);
}

} // namespace tally
