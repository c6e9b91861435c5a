// walker.cpp: one walker's depth-first walk over its stack of listings.
#include "measure/walker.h"

#include "measure/progress.h"

namespace tally {
namespace {

// Handing over a directory copies the identities above it; past this depth
// a chain costs more to share than it gains, so the walker keeps it.
constexpr std::size_t kDeepestShared = 512;

// The most subdirectories a walker keeps to hand over at once, with one
// lock: a read of a listing of many subdirectories hands them over in runs
// of this many (the walkers that take them take the lock one by one).
constexpr std::size_t kHandedAtOnce = 64;

// A walker publishes how many entries it finished once every this many: on
// a file system that waits half a millisecond a call, every 4 ms or so, so
// that a window of 10 ms counts whole publishes (growth.cpp).
constexpr std::uint64_t kEntriesPerCount = 4;

const std::string kNoPath;

} // namespace

Walker::Walker(ListingStack& stack, Handover* sharing, WalkProgress* progress, std::size_t slot)
    : stack_(stack), sharing_(sharing), progress_(progress), slot_(slot),
      listingShare_(sharing != nullptr ? sharing->ListingShare() : 0) {
  levels_.reserve(64);
}

bool Walker::Begin(const std::string& directoryPath, std::int32_t clusterSize) {
  Level top;
  top.Listing = stack_.OpenListing(directoryPath, kNoListing, std::string_view());
  if (progress_ != nullptr)
    progress_->Checkpoint();
  if (top.Listing == kNoListing)
    return false;
  clusterSize_ = clusterSize;
  known_.clear();
  asked_ = 0;
  ancestors_.clear();
  depth_ = 0;
  levels_.push_back(top);
  return true;
}

bool Walker::Begin(SharedDirectory shared) {
  ApplyListingShare();
  Level top;
  top.Listing = stack_.Adopt(std::move(shared.Listing));
  sharing_->ListingsMoved();
  if (top.Listing == kNoListing)
    return false;
  top.BelowLink = shared.BelowLink;
  clusterSize_ = shared.ClusterSize;
  ancestors_ = std::move(shared.Ancestors);
  depth_ = shared.Depth;
  known_.clear();
  known_.insert(ancestors_.begin(), ancestors_.end());
  asked_ = 0;
  // Opened here, so checked here, against the directories above it.
  if (top.BelowLink && ReachedAgain(top)) {
    stack_.CloseListing(top.Listing);
    sharing_->ListingsMoved();
    return false;
  }
  levels_.push_back(top);
  return true;
}

// For the start of the other walkers and for the status line, a path
// measured without a walk is an entry like one a listing delivers.
void Walker::Add(const TUsageRecord& counted) {
  AddUsage(record_, counted);
  ++entries_;
  ++finished_;
  // Each path is a call to the system at least: its count is published at
  // once.
  Count();
  if (progress_ != nullptr)
    progress_->AtEntry(slot_, record_, entries_, publishedAt_);
}

void Walker::Count() {
  delivered_.store(finished_, std::memory_order_relaxed);
}

// At once: a step of shared work on a share that waits is a few round
// trips of it.
void Walker::CountSteps(std::size_t steps) {
  finished_ += steps;
  Count();
}

void Walker::PublishProgress() {
  if (progress_ != nullptr)
    progress_->Publish(slot_, record_);
}

bool Walker::KnowIdentity(Level& level) {
  if (level.IdState == Level::Identity::NotAsked)
    level.IdState = stack_.IdentifyListing(level.Listing, &level.Id) ? Level::Identity::Known
                                                                     : Level::Identity::Unknown;
  return level.IdState == Level::Identity::Known;
}

bool Walker::ReachedAgain(Level& child) {
  if (!KnowIdentity(child))
    return false;
  for (; asked_ < levels_.size(); ++asked_) {
    if (KnowIdentity(levels_[asked_]))
      known_.insert(levels_[asked_].Id);
  }
  return known_.count(child.Id) != 0;
}

void Walker::CloseDeepest() {
  const Level done = levels_.back();
  stack_.CloseListing(done.Listing);
  levels_.pop_back();
  // At the end of each listing too: where a share answers in batches, a
  // listing's entries come at once after a long wait, and a walker that
  // goes idle now would otherwise keep them from the status line until the
  // walk ends.
  if (progress_ != nullptr)
    progress_->Publish(slot_, record_);
  if (sharing_ != nullptr)
    sharing_->ListingsMoved();
  if (asked_ > levels_.size()) {
    if (done.IdState == Level::Identity::Known)
      known_.erase(done.Id);
    asked_ = levels_.size();
  }
}

bool Walker::Step() {
  if (levels_.empty())
    return false;
  const ListingHandle listing = levels_.back().Listing;
  if (!stack_.NextEntry(listing, &entry_)) {
    // The end of the listing, or a failure part-way: either way this
    // directory is done.
    HandKept();
    CloseDeepest();
    return !levels_.empty();
  }
  if (entry_.Name == "." || entry_.Name == "..") {
    if (!entry_.NextAtHand)
      HandKept();
    return true;
  }
  // Here, after the call that may have waited for a slow share, so that
  // the status line learns of the time passed as soon as it returns.
  ++entries_;
  if (!entry_.StepCounted)
    ++finished_;
  if (entries_ % kEntriesPerCount == 0)
    Count();
  if (progress_ != nullptr)
    progress_->AtEntry(slot_, record_, entries_, publishedAt_);

  if (entry_.Kind == EntryKind::File) {
    // Its stat is taken; the next entry's may wait.
    HandKept();
    record_.FileCount = WrappingAdd(record_.FileCount, std::int32_t{1});
    record_.TotalBytes = WrappingAdd(record_.TotalBytes, entry_.Size);
    record_.UsedBytes = WrappingAdd(record_.UsedBytes, RoundUpToCluster(clusterSize_, entry_.Size));
    return true;
  }

  // Handed over before it is opened: the walker that takes it waits for
  // the open, and this one lists on. A place held for it is wanted.
  if (sharing_ != nullptr && (held_ > kept_.size() || sharing_->Wanted(entries_)) && Share(listing))
    return true;
  if (sharing_ != nullptr) {
    HandKept();
    ApplyListingShare();
  }
  Level child;
  child.Listing = stack_.OpenListing(kNoPath, listing, entry_.Name);
  if (sharing_ != nullptr)
    sharing_->ListingsMoved(); // the stack may have given levels up
  if (child.Listing == kNoListing)
    return true;
  child.BelowLink = levels_.back().BelowLink || entry_.MayLoop;
  if (child.BelowLink && ReachedAgain(child)) {
    stack_.CloseListing(child.Listing);
    return true;
  }
  levels_.push_back(child);
  return true;
}

// The share changes when the walk grows; the stack gives descriptors up at
// its next opens if it holds more than its new share.
void Walker::ApplyListingShare() {
  const std::size_t share = sharing_->ListingShare();
  if (share != listingShare_) {
    listingShare_ = share;
    stack_.LimitOpenListings(share);
  }
}

bool Walker::Share(ListingHandle parent) {
  const std::size_t depth = depth_ + levels_.size();
  if (depth >= kDeepestShared)
    return false;
  SharedDirectory shared;
  shared.Listing = stack_.DetachUnopened(parent, entry_.Name);
  if (shared.Listing == nullptr)
    return false;
  shared.Ancestors.reserve(ancestors_.size() + levels_.size());
  shared.Ancestors.assign(ancestors_.begin(), ancestors_.end());
  for (Level& level : levels_) {
    if (KnowIdentity(level))
      shared.Ancestors.push_back(level.Id);
  }
  shared.Depth = depth;
  shared.BelowLink = levels_.back().BelowLink || entry_.MayLoop;
  shared.ClusterSize = clusterSize_;
  if (held_ == kept_.size()) {
    // No place held (and so none kept): one alone is given as it comes.
    if (!entry_.NextAtHand)
      return sharing_->Give(shared);
    held_ = sharing_->Hand(kept_, held_, kHandedAtOnce);
    if (held_ == 0)
      return false;
  }
  kept_.push_back(std::move(shared));
  if (!entry_.NextAtHand || kept_.size() == held_)
    held_ = sharing_->Hand(kept_, held_, entry_.NextAtHand ? kHandedAtOnce : 0);
  return true;
}

void Walker::HandKept() {
  if (held_ != 0)
    held_ = sharing_->Hand(kept_, held_, 0);
}

} // namespace tally
