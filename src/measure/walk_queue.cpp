// walk_queue.cpp: the queue of directories handed between walkers.
#include "measure/walk_queue.h"

namespace tally {

namespace {

// Spent entries at the front are dropped once there are this many and
// they are half of the queue: each take then moves one entry on average.
constexpr std::size_t kSpentDropped = 64;

} // namespace

SharedDirectory WalkQueue::PopFront() {
  SharedDirectory shared = std::move(queue_[head_]);
  ++head_;
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  } else if (head_ >= kSpentDropped && head_ * 2 >= queue_.size()) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return shared;
}

std::size_t WalkQueue::Hold(std::size_t most) {
  const std::size_t room = idle_ + reserve_ > Queued() ? idle_ + reserve_ - Queued() : 0;
  const std::size_t held = room < most ? room : most;
  held_ += held;
  return held;
}

bool WalkQueue::GiveBackQueued() {
  bool gave = false;
  for (std::size_t i = head_; i < queue_.size(); ++i)
    gave = queue_[i].Listing->GiveBack() || gave;
  return gave;
}

void WalkQueue::Recount(bool handOverStopped) {
  const int wanted =
      handOverStopped ? 0 : static_cast<int>(idle_ + reserve_) - static_cast<int>(Queued());
  // Stored only when it changes: every walker reads it at every open.
  if (wanted_.load(std::memory_order_relaxed) != wanted)
    wanted_.store(wanted, std::memory_order_relaxed);
  const bool spare = idle_ > Queued();
  if (spare_.load(std::memory_order_relaxed) != spare)
    spare_.store(spare, std::memory_order_relaxed);
}

} // namespace tally
