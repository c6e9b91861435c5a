// listing_stack.h: the open listings of one POSIX walk, with its
// budget of directory descriptors and the way back to levels that gave
// theirs up. PosixPlatform forwards the seam's listing calls to one; a stack
// holds all of its walk's state, so stacks on different threads share none.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/listing.h"
#include "platform/posix/mounts.h"
#include "platform/posix/shared_stats.h"

namespace tally {

class PosixDetachedListing;
struct ParentDescriptor;
struct ParentWay;

// The descriptor of the top of a parallel walk (a path it was given), the
// one its first level lists through (with readdir a copy), held from the
// top's open until the last stack and hand-over below it let go, and never
// given back, not even when that level gives its own up: levels that gave theirs up are found again
// by name from it, never from the path, which a link re-pointed meanwhile leads into another
// directory. `Count`, where not null, counts the tops held now, for the descriptor budget.
struct PosixHeldTop {
  explicit PosixHeldTop(std::atomic<std::size_t>* count) : Count(count) {}
  ~PosixHeldTop();
  PosixHeldTop(const PosixHeldTop&) = delete;
  PosixHeldTop& operator=(const PosixHeldTop&) = delete;
  // Takes `fd` as the held descriptor.
  void Hold(int fd);
  int Fd = -1;
  std::atomic<std::size_t>* Count = nullptr;
};

class PosixListingStack final : public ListingStack {
public:
  // A stack whose open levels hold at most `budget` directory descriptors
  // (at least 2, which any depth can be walked with). A stack that serves a
  // parallel walk (AskForRoomOf) holds its top for the whole walk of it and
  // counts it in `heldTops` where not null; below it one listing is enough.
  explicit PosixListingStack(std::size_t budget, std::atomic<std::size_t>* heldTops = nullptr);
  ~PosixListingStack() override;
  PosixListingStack(const PosixListingStack&) = delete;
  PosixListingStack& operator=(const PosixListingStack&) = delete;

  // The listing calls of the seam (platform.h), with their contracts. A
  // process that cannot get the descriptors a walk needs at all (a listing
  // and the one below it, once every other level has given its own up) ends
  // the walk with IoError carrying EMFILE or ENFILE; the stack then holds
  // nothing and can serve another walk.
  ListingHandle OpenListing(const std::string& directoryPath, ListingHandle parent,
                            std::string_view name) override;
  bool NextEntry(ListingHandle listing, DirectoryEntry* entry) override;
  bool IdentifyListing(ListingHandle listing, DirectoryId* id) override;
  void CloseListing(ListingHandle listing) override;
  // A listing handed to another stack is its descriptor and identity, and
  // the held top it lies below, from which the stack that adopts it finds
  // its levels again by name.
  std::unique_ptr<DetachedListing> Detach(ListingHandle listing) override;
  // A subdirectory handed over unopened is its name and a share of its
  // parent's descriptor: a duplicate of the level's, made at the first name
  // handed over from that level and held (one of this stack's descriptors)
  // until the level closes or gives its own up, then by the names that wait
  // until the last is opened. Given back, the name keeps the way to its
  // parent by name, and its parent is found again so, checked to be the
  // directory it was.
  std::unique_ptr<DetachedListing> DetachUnopened(ListingHandle parent,
                                                  std::string_view name) override;
  ListingHandle Adopt(std::unique_ptr<DetachedListing> detached) override;
  void LimitOpenListings(std::size_t mostOpen) override;
  // While helpers are idle, the records of a read that ask for many stats
  // go to them as one batch (shared_stats.h), delivered in listing order.
  void ShareWorkWith(WorkHelpers* helpers) override { helpers_ = helpers; }
  void AskForRoomOf(ListingRoom* room) override { room_ = room; }
  bool GiveBack() override;

private:
  // One open listing. Its records come, in order, from what the reader has
  // read and not delivered, then from the kept region, then from the system
  // again. A deep chain has one per level, so the fields are packed.
  struct Level {
    int Fd = -1; // -1 while the level has given its descriptor up
    bool IdKnown = false;
    bool AtEnd = false; // the system has delivered the whole listing (or failed)
    // The rest of the listing, read to its end when the level first gave its
    // descriptor up, is a region of the kept stack.
    bool HasKept = false;
    // Whether the records the reader holds for it ask for enough stats to
    // share: counted once per read, not per entry.
    enum class Worth : std::uint8_t { Unknown, Yes, No } Sharing = Worth::Unknown;
    DirectoryId Id;
    std::size_t KeptStart = 0;
    std::size_t KeptBegin = 0;
    std::size_t KeptEnd = 0;
    std::size_t NameStart = 0; // where its name begins in names_ (below the top)
  };

  Level& At(ListingHandle listing) { return levels_[static_cast<std::size_t>(listing)]; }
  static constexpr int kStartAgain = -2;
  int OpenOrEnd(int at, const char* path, int flags, int spare);
  [[noreturn]] void EndForWantOfDescriptors(int code);
  bool WaitForRoom(bool canGiveBack) { return room_ != nullptr && room_->WaitForRoom(canGiveBack); }
  void Release();
  int OpenChild(std::size_t parent, const char* name);
  bool GiveUpShallowest(std::size_t parent);
  void GiveUpLevel(std::size_t index);
  bool FoundAgain(std::size_t index);
  int OpenTop(const std::string& path);
  int OpenTopAgain();
  int OpenBelowTop(std::size_t index, const char* child);
  bool FindBelowTop(std::size_t target, std::size_t* lost);
  void FindWayBack(std::size_t child);
  bool NearestToFind(std::size_t below, std::size_t* found) const;
  int OpenAncestor(std::size_t from, std::size_t steps);
  void FindByName(std::size_t target);
  // How a level was opened again: through "..", by name from a descriptor
  // held meanwhile, or from the top's path, which may lead elsewhere now.
  enum class Reached : std::uint8_t { ThroughParent, ByName, FromPath };
  bool IsLevel(int fd, std::size_t index, Reached way) const;
  // True when the open directory `fd` (or, with `below` "..", its parent)
  // is the one of `id`, by IsLevel's rules.
  static bool IsDirectory(int fd, bool idKnown, const DirectoryId& id, Reached way,
                          const char* below = nullptr);
  // True when the open directory `fd`, below a parent of `parentId`, is the
  // top of a kernel file system, which adds nothing.
  static bool EntersKernelFileSystem(int fd, const Level& child, bool parentIdKnown,
                                     const DirectoryId& parentId);
  ListingHandle AdoptUnopened(PosixDetachedListing& name);
  // Makes `level`, whose descriptor is open, the new deepest level; closes
  // the descriptor where the stack cannot grow (no memory).
  void PushLevel(const Level& level);
  // Lets go of this stack's share of the parent of the names it handed
  // over (the names keep theirs); false when it held none.
  bool LeaveSharedParent();
  void Hold(std::size_t index, int fd);
  void CloseDescriptor(std::size_t index);
  bool HasRecordsLeft(std::size_t index) const;
  void DropRecordsLeft(std::size_t index);
  bool NextRecord(std::size_t index, const char** name, bool* listedAsDirectory);
  bool Describe(std::size_t index, const char* name, bool listedAsDirectory, DirectoryEntry* entry);
  bool DescribeFound(std::size_t index, const char* name, const EntryStat& stat,
                     DirectoryEntry* entry);
  bool OnKernelDevice(std::size_t index, std::uint64_t device, DirectoryEntry* entry);
  bool WorthSharing(std::size_t index);
  bool ShareStats(std::size_t index);
  void DropShared(std::size_t index);

  ListingRoom* room_ = nullptr;
  PosixListingReader reader_;
  KernelDevices kernelDevices_;
  // The name of an entry whose device is being looked up, kept while other
  // levels give their descriptors up for the mount table's open.
  std::string lookedUp_;
  std::vector<Level> levels_;
  // Records of levels that have given their descriptors up, deepest last.
  std::vector<char> kept_;
  std::size_t budget_ = 0;      // the most descriptors the open levels hold
  std::size_t held_ = 0;        // descriptors the open levels hold now
  std::size_t firstHeld_ = 0;   // levels below it hold none
  std::size_t pinned_ = 0;      // levels at the top that never give theirs up
  std::uint64_t givenBack_ = 0; // times the stack gave back all it held
  // How each level was reached, for the way back by name: the top's path as
  // the walk named it, and the names of the levels below, each ending with a
  // zero byte. Opens take the names from here, as the records they come from
  // may move while levels give their descriptors up.
  std::string topPath_;
  // The held top of a parallel walk (null in the one-thread walk, which
  // finds its levels through ".."), counted in heldTops_. A top handed over
  // is found from it by the names of the directories between, as the walker
  // that handed it over took them.
  std::shared_ptr<PosixHeldTop> top_;
  std::atomic<std::size_t>* heldTops_ = nullptr;
  std::vector<char> topNames_;
  std::string pathBelowTop_; // the names from the held top joined, for one open
  std::vector<char> names_;
  // The batch of shared stats, made at the first one, and the level whose
  // next records it holds (kNoBatch: none). One level at a time has one.
  static constexpr std::size_t kNoBatch = static_cast<std::size_t>(-1);
  WorkHelpers* helpers_ = nullptr;
  std::unique_ptr<SharedStats> shared_;
  std::size_t sharedLevel_ = kNoBatch;
  // The parent shared by the names handed over from the level sharedFrom_
  // (kNoLevel: none): the way to it by name, and its descriptor.
  static constexpr std::size_t kNoLevel = static_cast<std::size_t>(-1);
  std::shared_ptr<const ParentWay> sharedWay_;
  std::shared_ptr<ParentDescriptor> sharedDescriptor_;
  std::size_t sharedFrom_ = kNoLevel;
};

} // namespace tally
