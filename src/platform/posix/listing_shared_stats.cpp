// listing_shared_stats.cpp: the POSIX listing stack's side of the shared
// stats (shared_stats.h): when a read's records are worth sharing, and
// taking their stats with the idle walkers.
#include "platform/posix/listing_stack.h"

#include <new>

namespace tally {
namespace {

// Records of one read that ask for a stat, at least, before they are
// shared: fewer cost more to hand over than the helpers save.
constexpr std::size_t kShareFrom = 32;

} // namespace

// True when the records the reader holds for `levels_[index]` ask for
// enough stats to share. Fewer only get fewer as they are taken, so the
// count is made again only after the next read.
bool PosixListingStack::WorthSharing(std::size_t index) {
  Level& level = levels_[index];
  if (level.Sharing == Level::Worth::Unknown)
    level.Sharing =
        reader_.CountToAsk(index, kShareFrom) >= kShareFrom ? Level::Worth::Yes : Level::Worth::No;
  return level.Sharing == Level::Worth::Yes;
}

// Makes the next records of `levels_[index]`, the deepest, that the reader
// holds in memory one batch and takes their stats with the idle walkers;
// false when it holds none (they went to the kept region).
bool PosixListingStack::ShareStats(std::size_t index) {
  // What the batch leaves is counted again.
  levels_[index].Sharing = Level::Worth::Unknown;
  if (!reader_.HasRead(index))
    return false;
  if (!shared_) {
    // Sharing is an optimisation: without the memory for a batch this
    // stack asks its stats itself, as the one-thread walk does.
    try {
      shared_ = std::make_unique<SharedStats>();
    } catch (const std::bad_alloc&) {
      levels_[index].Sharing = Level::Worth::No;
      return false;
    }
  }
  shared_->Begin(levels_[index].Fd);
  const char* name = nullptr;
  bool listedAsDirectory = false;
  while (!shared_->Full() && reader_.NextRead(index, &name, &listedAsDirectory))
    shared_->Add(name, listedAsDirectory);
  helpers_->Offer(*shared_);
  while (const std::size_t steps = shared_->DoSome())
    helpers_->CountSteps(steps);
  helpers_->Withdraw(*shared_);
  sharedLevel_ = index;
  return true;
}

void PosixListingStack::DropShared(std::size_t index) {
  if (sharedLevel_ != index)
    return;
  shared_->Clear();
  sharedLevel_ = kNoBatch;
}

} // namespace tally
