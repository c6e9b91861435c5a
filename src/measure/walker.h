// walker.h: one walker: a depth-first walk over one stack of listings.
//
// The walk is iterative with an explicit stack of open listings, so that the
// depth of a tree is bounded by neither the call stack nor a path limit (the
// platform opens each level from its parent). The one-thread walk is one
// walker; a parallel walk gives each thread its own, and a walker may hand a
// subdirectory it has just listed, before opening it, to an idle one through
// the Handover it is given, which the parallel walk implements: the walker
// that takes it pays for the open, so the opens of a directory of many
// subdirectories wait in the system side by side, not one after another.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "measure/usage.h"
#include "platform/platform.h"

namespace tally {

class WalkProgress;

// A subdirectory on its way from one walker to another, not yet opened (a
// name below its parent), with what the receiver needs to open it and go on
// by the same rules: the identities of every directory above it (for the
// loop check) and whether a link led there.
struct SharedDirectory {
  std::unique_ptr<DetachedListing> Listing;
  std::int32_t ClusterSize = 0;       // of the volume of the path whose walk it is part of
  std::vector<DirectoryId> Ancestors; // the known ones, outermost first
  std::size_t Depth = 0;              // levels above it
  bool BelowLink = false;
};

// What a walker asks of the walk that shares its work, at each subdirectory
// it opens or closes (never at a file), so a virtual call costs nothing
// there; the parallel walk answers each from a relaxed load while nothing
// changes.
class Handover {
public:
  // True when a directory handed over now would be taken. `entriesSeen`
  // lets the first walker start the others once it has met enough of the
  // tree.
  virtual bool Wanted(std::uint64_t entriesSeen) = 0;
  // The most descriptors each walker's stack may hold now.
  virtual std::size_t ListingShare() const = 0;
  // Hands `shared`, just detached, to an idle walker; false when none wants
  // it any more (the caller then drops it and enters the directory itself).
  virtual bool Give(SharedDirectory& shared) = 0;
  // Queues `batch`, for which `held` places were taken (at least its size),
  // lets the rest of them go and takes up to `more` places anew, which no
  // one else may fill: returns the places held now. One lock for a run of
  // subdirectories that one read of a listing delivers, where Give takes
  // it for each (and, with many walkers waiting for it, the lister waited
  // there for each).
  virtual std::size_t Hand(std::vector<SharedDirectory>& batch, std::size_t held,
                           std::size_t more) = 0;
  // After each listing the walker opens or closes: while descriptors are
  // short, that may have made room for a walker that waits.
  virtual void ListingsMoved() = 0;

  virtual ~Handover() = default;
};

// Each walker on cache lines of its own: its sums change at every entry.
class alignas(64) Walker {
public:
  // `sharing` is null for the one-thread walk; `progress`, where not null,
  // receives the walker's sums in its slot `slot`.
  Walker(ListingStack& stack, Handover* sharing, WalkProgress* progress = nullptr,
         std::size_t slot = 0);

  // Opens the top of a walk, whose files are rounded with `clusterSize`;
  // false when it cannot be listed.
  bool Begin(const std::string& directoryPath, std::int32_t clusterSize);
  // Goes on with a subdirectory that another walker handed over: opens it
  // and checks it as Step checks one it opens itself. False when it cannot
  // be listed or leads back to a directory above it (nothing to walk).
  bool Begin(SharedDirectory shared);

  // Takes one entry of the deepest listing; false once the walker has no
  // listing open (then it may Begin again).
  bool Step();

  // Adds what was counted without a walk (a plain file named as a path);
  // the path counts as an entry met.
  void Add(const TUsageRecord& counted);
  // Publishes the walker's sums for the status line now, as between two
  // paths it measures.
  void PublishProgress();

  // Counts `steps` of shared work (platform.h) that this walker took, in
  // its own listing or as a helper in another's, as entries finished; the
  // entries of its own come later, and do not count again (StepCounted).
  void CountSteps(std::size_t steps);

  // The entries (and paths) finished so far, as last published: for the
  // rate an automatic walk grows by (growth.h), read by another walker.
  std::uint64_t Delivered() const { return delivered_.load(std::memory_order_relaxed); }

  bool Idle() const { return levels_.empty(); }
  const TUsageRecord& Record() const { return record_; }
  std::uint64_t EntriesSeen() const { return entries_; }
  ListingStack& Stack() { return stack_; }

private:
  struct Level {
    ListingHandle Listing = kNoListing;
    // Entered through a link or below one. A link that leads above an open
    // level makes the plain directories below it open levels again, so from
    // here on every directory is checked, not only links.
    bool BelowLink = false;
    enum class Identity : std::uint8_t { NotAsked, Known, Unknown } IdState = Identity::NotAsked;
    DirectoryId Id;
  };

  struct DirectoryIdHash {
    std::size_t operator()(const DirectoryId& id) const noexcept {
      return static_cast<std::size_t>((id.Object * 0x9E3779B97F4A7C15ull) ^ id.Volume);
    }
  };

  bool KnowIdentity(Level& level);
  // True when `child` lists the same directory as one of the open levels or
  // of the directories above this walker's top.
  bool ReachedAgain(Level& child);
  void CloseDeepest();
  // Hands the subdirectory just delivered by `parent` over unopened, at
  // once or with the next ones where they are at hand.
  bool Share(ListingHandle parent);
  // Hands over the subdirectories kept for that and lets go of the places
  // held for more: before anything that may wait.
  void HandKept();
  // Takes the walk's current share of descriptors for this stack.
  void ApplyListingShare();
  // Every kEntriesPerCount entries: publishes the count of entries
  // finished, for the walk's rate.
  void Count();

  ListingStack& stack_;
  std::int32_t clusterSize_ = 0; // of the top walked now
  Handover* const sharing_;
  WalkProgress* const progress_;
  const std::size_t slot_;
  std::vector<Level> levels_;
  // The identities of the open levels and of the directories above the top,
  // so that a loop check costs the same at any depth. Identities are asked
  // lazily, so a platform that flags only links pays nothing for trees
  // without them: levels [0, asked_) have been asked, and those that
  // answered are in known_ together with the inherited ancestors.
  std::unordered_set<DirectoryId, DirectoryIdHash> known_;
  std::size_t asked_ = 0;
  std::vector<DirectoryId> ancestors_; // above the top, from the walker that shared it
  std::size_t depth_ = 0;              // levels above the top
  TUsageRecord record_;
  std::uint64_t entries_ = 0;
  // The entries finished for the walk's rate: those met but the ones
  // counted as steps of shared work, and those steps, of this walker's
  // listings or others'.
  std::uint64_t finished_ = 0;
  std::uint64_t publishedAt_ = 0; // on the coarse clock, for the status line
  // finished_ every few entries, with a relaxed store: a count that another
  // walker reads a few times a second costs no more than that.
  std::atomic<std::uint64_t> delivered_{0};
  std::size_t listingShare_ = 0; // as last applied to stack_
  // Subdirectories handed over but not yet queued, and the places in the
  // queue held for them: never more than kHandedAtOnce.
  std::vector<SharedDirectory> kept_;
  std::size_t held_ = 0;
  DirectoryEntry entry_;
};

} // namespace tally
