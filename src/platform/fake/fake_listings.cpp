// fake_listings.cpp: the fake volume's listings: the listing stacks of its
// walkers, the listings handed between them, and the shared stats of a
// POSIX listing.
#include "platform/fake/fake.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/windows/paths.h"

namespace tally {

// The top of a parallel walk, as the POSIX stacks hold it for the whole walk
// of it: the directory its path led to when it opened, from which every
// listing given back below it is found again, never from the path (which a
// re-pointed link may lead elsewhere since). Shared by the stacks and the
// hand-overs below it.
struct FakeHeldTop {
  std::string Key;  // the directory node
  std::string Path; // as the walk named it
};

// A listing on its way between two stacks; closed if no stack takes it. One
// handed over unopened is a name below its parent, whose state it keeps,
// with a share of the parent's descriptor (a listing of its own in the
// fake's count) until it gives it back or is opened.
class FakeDetachedListing final : public DetachedListing {
public:
  FakeDetachedListing(FakePlatform& fake, int listing) : fake_(fake), listing_(listing) {}
  FakeDetachedListing(FakePlatform& fake, int sharedParent, FakePlatform::Listing parent,
                      std::string_view name, const void* lister)
      : fake_(fake), listing_(-1), state_(std::move(parent)), name_(name),
        sharedParent_(sharedParent), lister_(lister) {
    fake_.mostNamesWaiting_ = std::max(fake_.mostNamesWaiting_, ++fake_.namesWaiting_);
  }
  ~FakeDetachedListing() override {
    Locked held(fake_.lock_);
    if (listing_ >= 0 && !givenBack_)
      fake_.CloseAt(listing_);
    LeaveParent();
    fake_.namesWaiting_ -= Unopened() ? 1 : 0;
  }
  // Out of the volume's count while it waits, as a POSIX descriptor closed.
  bool GiveBack() override {
    Locked held(fake_.lock_);
    if (Unopened()) {
      if (!LeaveParent())
        return false;
      ++fake_.namesGivenBack_;
      return true;
    }
    if (listing_ < 0 || givenBack_)
      return false;
    state_ = fake_.listings_.at(listing_);
    fake_.CloseAt(listing_);
    givenBack_ = true;
    return true;
  }
  int Take() {
    const int listing = listing_;
    listing_ = -1;
    return listing;
  }
  bool GivenBack() const { return givenBack_; }
  FakePlatform::Listing& State() { return state_; }
  bool Unopened() const { return !name_.empty(); }
  const std::string& Name() const { return name_; }
  const void* Lister() const { return lister_; }
  // Under the fake's lock: lets go of its share of the parent's descriptor;
  // false when it held none.
  bool LeaveParent() {
    if (sharedParent_ < 0)
      return false;
    fake_.LeaveParent(sharedParent_);
    sharedParent_ = -1;
    return true;
  }
  std::shared_ptr<const FakeHeldTop> Top;

private:
  FakePlatform& fake_;
  int listing_;
  bool givenBack_ = false;
  FakePlatform::Listing state_; // given back, or the parent of one unopened
  std::string name_;
  int sharedParent_ = -1;
  const void* lister_ = nullptr; // the stack that listed it
};

// The stats of the next few records of one POSIX listing (as many as the
// fake's batch holds), taken a chunk at a time by the walker that reads it
// and by idle ones, as posix/shared_stats.h takes those of one read.
constexpr std::size_t kBatchFrom = 2; // stats to ask, at least
constexpr std::size_t kBatchChunk = 2;

class FakeSharedStats final : public SharedWork {
public:
  explicit FakeSharedStats(FakePlatform& fake) : fake_(fake) {}

  void Begin(const std::string& path, const std::string& key) {
    path_ = path;
    key_ = key;
    records_.clear();
    delivered_ = 0;
    next_.store(0, std::memory_order_relaxed);
  }
  void Add(const std::string& name, bool isFile) { records_.push_back(Record{name, isFile}); }

  std::size_t DoSome() override { return TakeChunk(true); }
  // The records taken, as DoSome.
  std::size_t TakeChunk(bool helper) {
    const std::size_t first = next_.fetch_add(kBatchChunk, std::memory_order_relaxed);
    if (first >= records_.size())
      return 0;
    const std::size_t end = std::min(first + kBatchChunk, records_.size());
    Locked held(fake_.lock_);
    for (std::size_t i = first; i < end; ++i) {
      Record& record = records_[i];
      if (!record.IsFile)
        continue;
      record.Gone = !fake_.StatOf(path_, key_, record.Name, &record.Size);
      fake_.statsByHelpers_ += helper ? 1 : 0;
    }
    for (std::size_t i = first; i < end; ++i)
      records_[i].Counted = helper;
    return end - first;
  }

  // The next record in listing order; false once all are delivered.
  bool Next(DirectoryEntry* entry, bool* gone) {
    if (delivered_ == records_.size())
      return false;
    const Record& record = records_[delivered_++];
    *entry = DirectoryEntry{};
    entry->Name = record.Name;
    entry->Kind = record.IsFile ? EntryKind::File : EntryKind::Directory;
    entry->Size = record.IsFile ? record.Size : 0;
    entry->MayLoop = !record.IsFile;
    entry->StepCounted = record.Counted;
    *gone = record.IsFile && record.Gone;
    return true;
  }

private:
  struct Record {
    std::string Name;
    bool IsFile = false;
    bool Gone = false;
    bool Counted = false; // as a helper's step
    std::int64_t Size = 0;
  };
  FakePlatform& fake_;
  std::string path_;
  std::string key_;
  std::vector<Record> records_;
  std::size_t delivered_ = 0;
  std::atomic<std::size_t> next_{0};
};

// One walker's stack: its handles are positions in it, and it refuses what
// the walk must never do (a listing out of stack order).
class FakeListingStack final : public ListingStack {
public:
  FakeListingStack(FakePlatform& fake, std::size_t mostOpen)
      : fake_(fake), budget_(std::max<std::size_t>(mostOpen, 2)), batch_(fake) {}
  ~FakeListingStack() override { Release(); }

  ListingHandle OpenListing(const std::string& directoryPath, ListingHandle parent,
                            std::string_view name) override {
    for (;;) {
      TakeBack();
      if (parent >= 0 && parent == Deepest())
        FindAgain(static_cast<std::size_t>(parent));
      {
        Locked held(fake_.lock_);
        fake_.CountOpenForLimit();
        if (parent != Deepest())
          return kNoListing;
        while (fake_.oneByOne_ && Held() >= budget_ && GiveUpShallowest(parent)) {
        }
        if (fake_.RoomForListings(1)) {
          const int listing = fake_.OpenAt(directoryPath, open_.empty() ? -1 : open_.back(), name);
          if (listing < 0)
            return kNoListing;
          if (open_.empty() && room_ != nullptr) {
            const FakePlatform::Listing& top = fake_.listings_.at(listing);
            top_ = std::make_shared<const FakeHeldTop>(FakeHeldTop{top.Key, top.Path});
          }
          pinned_ = parent < 0 ? 0 : pinned_;
          open_.push_back(listing);
          return Deepest();
        }
        // Out of "descriptors": its share of a parent goes first, as the
        // POSIX stack's does, then the walk may make room.
        if (sharedParent_ >= 0) {
          LeaveSharedParent();
          continue;
        }
        if (fake_.oneByOne_ && GiveUpShallowest(parent))
          continue;
      }
      // Without the lock held, as other stacks must close theirs meanwhile;
      // the walk may have this one give back what it holds.
      WaitOrEnd(true);
    }
  }
  bool NextEntry(ListingHandle listing, DirectoryEntry* entry) override {
    TakeBack();
    const int id = At(listing);
    if (!FindAgainIfRecordsLeft(static_cast<std::size_t>(listing)))
      return false;
    for (;;) {
      if (batchOf_ == id) {
        bool gone = false;
        if (batch_.Next(entry, &gone)) {
          if (gone)
            continue;
          return true;
        }
        batchOf_ = -1;
      }
      if (helpers_ != nullptr && batchOf_ < 0 && helpers_->HaveIdle() && ShareStats(id))
        continue;
      Locked held(fake_.lock_);
      return fake_.NextOf(id, entry);
    }
  }
  bool IdentifyListing(ListingHandle listing, DirectoryId* id) override {
    TakeBack();
    FindAgain(static_cast<std::size_t>(listing));
    Locked held(fake_.lock_);
    return fake_.IdentifyOf(At(listing), id);
  }
  void CloseListing(ListingHandle listing) override {
    TakeBack();
    if (fake_.oneByOne_ && listing == Deepest())
      FindWayBack();
    Locked held(fake_.lock_);
    if (listing != Deepest())
      return;
    if (batchOf_ == open_.back())
      batchOf_ = -1;
    if (sharedFrom_ == open_.back())
      LeaveSharedParent();
    fake_.CloseAt(open_.back());
    DropAway(open_.back());
    open_.pop_back();
    if (open_.empty())
      top_.reset();
  }
  std::unique_ptr<DetachedListing> Detach(ListingHandle listing) override {
    TakeBack();
    if (listing == Deepest())
      FindAgain(static_cast<std::size_t>(listing));
    Locked held(fake_.lock_);
    if (listing != Deepest())
      return nullptr;
    auto detached = std::make_unique<FakeDetachedListing>(fake_, open_.back());
    detached->Top = top_;
    open_.pop_back();
    ++fake_.handedOver_;
    return detached;
  }
  // As the POSIX stack shares a parent's descriptor: one for all the names
  // below the level it hands them from, kept until that level closes.
  std::unique_ptr<DetachedListing> DetachUnopened(ListingHandle parent,
                                                  std::string_view name) override {
    TakeBack();
    Locked held(fake_.lock_);
    if (parent != Deepest())
      return nullptr;
    if (sharedFrom_ != open_.back()) {
      LeaveSharedParent();
      sharedParent_ = fake_.ShareParent(open_.back());
      if (sharedParent_ < 0)
        return nullptr;
      sharedFrom_ = open_.back();
    }
    fake_.AddParentUser(sharedParent_);
    ++fake_.handedOver_;
    auto detached = std::make_unique<FakeDetachedListing>(
        fake_, sharedParent_, fake_.listings_.at(open_.back()), name, this);
    detached->Top = top_;
    return detached;
  }
  ListingHandle Adopt(std::unique_ptr<DetachedListing> detached) override {
    auto& mine = static_cast<FakeDetachedListing&>(*detached);
    if (mine.Unopened())
      return OpenUnopened(mine);
    const int listing = mine.Take();
    Locked held(fake_.lock_);
    if (!open_.empty()) {
      if (!mine.GivenBack())
        fake_.CloseAt(listing);
      return kNoListing;
    }
    open_.push_back(listing);
    top_ = std::move(mine.Top);
    pinned_ = 1; // as the POSIX stack's: the top handed over is no level to give up
    // Given back while it waited: taken back at its first use.
    if (mine.GivenBack())
      givenBack_.emplace_back(listing, std::move(mine.State()));
    return Deepest();
  }
  void LimitOpenListings(std::size_t mostOpen) override {
    budget_ = std::max<std::size_t>(mostOpen, 2);
  }
  void ShareWorkWith(WorkHelpers* helpers) override { helpers_ = helpers; }
  void AskForRoomOf(ListingRoom* room) override { room_ = room; }
  // The fake's listings leave the volume's count and come back whole, as
  // the POSIX stack's levels are found again by name.
  bool GiveBack() override {
    Locked held(fake_.lock_);
    const bool shared = sharedParent_ >= 0;
    LeaveSharedParent();
    if (fake_.oneByOne_)
      return GiveUpEvery() || shared;
    if (open_.empty() || !givenBack_.empty())
      return shared;
    for (const int listing : open_) {
      givenBack_.emplace_back(listing, fake_.listings_.at(listing));
      fake_.CloseAt(listing);
    }
    ++fake_.givenBack_;
    return true;
  }

private:
  // Opens a subdirectory handed over unopened, by its parent's path. Where
  // the limit leaves no room, its share of the parent's descriptor goes
  // first, as the POSIX stack then finds the parent again by name.
  ListingHandle OpenUnopened(FakeDetachedListing& name) {
    for (;;) {
      {
        Locked held(fake_.lock_);
        fake_.CountOpenForLimit();
        if (!open_.empty())
          return kNoListing;
        if (fake_.openListingLimit_ == 0 || fake_.listings_.size() < fake_.openListingLimit_) {
          if (name.Lister() != this)
            fake_.openedByOthers_.push_back(name.State().Path + name.Name() +
                                            fake_.conventions_.Separator);
          const int listing = fake_.OpenBelow(name.State(), name.Name());
          name.LeaveParent();
          if (listing < 0)
            return kNoListing;
          open_.push_back(listing);
          top_ = std::move(name.Top);
          return Deepest();
        }
        if (name.LeaveParent())
          continue;
      }
      WaitOrEnd(true);
    }
  }
  // Under the fake's lock.
  void LeaveSharedParent() {
    if (sharedParent_ >= 0)
      fake_.LeaveParent(sharedParent_);
    sharedParent_ = -1;
    sharedFrom_ = -1;
  }

  // Opens again what the stack gave back, all at once, once the limit
  // leaves room for it (where its listings are found again one by one,
  // FindAgain does).
  void TakeBack() {
    for (;;) {
      {
        Locked held(fake_.lock_);
        if (fake_.oneByOne_)
          return;
        if (givenBack_.empty())
          return;
        if (fake_.RoomForListings(givenBack_.size())) {
          // Only a walk that holds its top gives back.
          if (top_ == nullptr)
            throw std::logic_error("a listing found again without the top it lies below");
          for (auto& [listing, state] : givenBack_) {
            fake_.FindAgainBelow(top_->Key, top_->Path, state);
            fake_.Count(listing, std::move(state));
          }
          givenBack_.clear();
          return;
        }
      }
      WaitOrEnd(false);
    }
  }
  void WaitOrEnd(bool canGiveBack) {
    if (room_ == nullptr || !room_->WaitForRoom(canGiveBack)) {
      Release();
      throw IoError(24, "Too many open files");
    }
  }

  // As the POSIX stack does: the lock is not held while the helpers work.
  bool ShareStats(int listing) {
    {
      Locked held(fake_.lock_);
      if (!fake_.ReadForBatch(listing, batch_))
        return false;
    }
    // The owner takes what is left in one go, which a schedule runs as no
    // step of its own: its stats count as it delivers their entries, a step
    // each, and the helpers' as they take them.
    helpers_->Offer(batch_);
    while (batch_.TakeChunk(false) != 0) {
    }
    helpers_->Withdraw(batch_);
    batchOf_ = listing;
    return true;
  }

  ListingHandle Deepest() const { return static_cast<ListingHandle>(open_.size()) - 1; }
  int At(ListingHandle listing) const { return open_.at(static_cast<std::size_t>(listing)); }

  void Release() {
    Locked held(fake_.lock_);
    LeaveSharedParent();
    for (const int listing : open_)
      fake_.CloseAt(listing);
    open_.clear();
    givenBack_.clear();
    top_.reset();
  }

  // FindListingsAgainOneByOne's, below the class; under fake_.lock_ but
  // the three that find listings again, which take it (and may wait).
  bool Holds(int listing) const { return fake_.listings_.count(listing) != 0; }
  std::size_t Held() const;
  bool RecordsLeft(std::size_t level) const;
  void GiveUp(std::size_t level);
  bool GiveUpShallowest(ListingHandle parent);
  bool GiveUpEvery();
  void DropAway(int listing);
  void FindAgain(std::size_t level);
  bool FindAgainIfRecordsLeft(std::size_t level);
  void FindWayBack();

  FakePlatform& fake_;
  ListingRoom* room_ = nullptr;
  std::size_t budget_;     // FindListingsAgainOneByOne's: the walk's share
  std::size_t pinned_ = 0; // levels never given up for the share: an adopted top
  std::vector<int> open_;  // ids of the fake's listings, deepest last
  // The listings given back, with their places, until the stack is used.
  std::vector<std::pair<int, FakePlatform::Listing>> givenBack_;
  WorkHelpers* helpers_ = nullptr;
  FakeSharedStats batch_;
  int batchOf_ = -1;                       // the listing whose next records batch_ holds
  std::shared_ptr<const FakeHeldTop> top_; // in a parallel walk
  // The descriptor shared by the names handed over from the listing
  // sharedFrom_ (-1: none).
  int sharedParent_ = -1;
  int sharedFrom_ = -1;
};

// --- FindListingsAgainOneByOne: the levels of a stack given up (for its
// share) or given back (for room) wait in givenBack_, as a POSIX level
// keeps the rest of its listing without a descriptor.

std::size_t FakeListingStack::Held() const {
  return static_cast<std::size_t>(
      std::count_if(open_.begin(), open_.end(), [this](int listing) { return Holds(listing); }));
}

// Of a level held or away: records not yet delivered.
bool FakeListingStack::RecordsLeft(std::size_t level) const {
  const int listing = open_[level];
  if (batchOf_ == listing)
    return true;
  const FakePlatform::Listing* state = nullptr;
  if (Holds(listing)) {
    state = &fake_.listings_.at(listing);
  } else {
    for (const auto& [away, kept] : givenBack_)
      state = away == listing ? &kept : state;
  }
  if (state == nullptr || state->Ended)
    return false;
  const auto node = fake_.nodes_.find(state->Key);
  return node != fake_.nodes_.end() && state->Next < node->second.Children.size() + 2;
}

void FakeListingStack::GiveUp(std::size_t level) {
  givenBack_.emplace_back(open_[level], fake_.listings_.at(open_[level]));
  fake_.CloseAt(open_[level]);
}

// The shallowest level held but the parent of the next open (and an
// adopted top), as the POSIX stack gives up its shallowest.
bool FakeListingStack::GiveUpShallowest(ListingHandle parent) {
  for (std::size_t level = pinned_; static_cast<ListingHandle>(level) < parent; ++level) {
    if (Holds(open_[level])) {
      GiveUp(level);
      return true;
    }
  }
  return false;
}

bool FakeListingStack::GiveUpEvery() {
  bool gave = false;
  for (std::size_t level = 0; level < open_.size(); ++level) {
    if (Holds(open_[level])) {
      GiveUp(level);
      gave = true;
    }
  }
  fake_.givenBack_ += gave ? 1 : 0;
  return gave;
}

void FakeListingStack::DropAway(int listing) {
  givenBack_.erase(std::remove_if(givenBack_.begin(), givenBack_.end(),
                                  [listing](const auto& away) { return away.first == listing; }),
                   givenBack_.end());
}

// Opens `level` again, waiting for room while the limit leaves none: one
// descriptor through ".." from a level below that holds its listing (one
// open, however many levels up) or by name from the parent held, two by
// name from further up (each open from the one before).
void FakeListingStack::FindAgain(std::size_t level) {
  if (!fake_.oneByOne_)
    return;
  for (;;) {
    bool canGiveBack = true;
    {
      Locked held(fake_.lock_);
      const int listing = open_.at(level);
      if (Holds(listing))
        return;
      const bool nextToOneHeld = level == 0 || Holds(open_[level - 1]) ||
                                 (level + 1 < open_.size() && Holds(open_.back()));
      if (fake_.RoomForListings(nextToOneHeld ? 1 : 2)) {
        for (auto& [away, state] : givenBack_) {
          if (away == listing)
            fake_.Count(listing, std::move(state));
        }
        DropAway(listing);
        return;
      }
      canGiveBack = !fake_.emptyCannotGiveBack_ || Held() > 0;
    }
    // As the POSIX stack's opens, which may be asked to give back
    // meanwhile, whether or not they hold anything.
    WaitOrEnd(canGiveBack);
  }
}

// True where `level` holds its listing, found again if it had records left.
bool FakeListingStack::FindAgainIfRecordsLeft(std::size_t level) {
  if (!fake_.oneByOne_)
    return true;
  {
    Locked held(fake_.lock_);
    if (Holds(open_[level]))
      return true;
    if (!RecordsLeft(level))
      return false;
  }
  FindAgain(level);
  return true;
}

// Before the deepest level closes, where it holds its listing: the nearest
// level above with records left, none held between, is found again while
// the deepest still holds its own (the POSIX stack's way back through "..").
void FakeListingStack::FindWayBack() {
  std::size_t up = open_.size() - 1;
  {
    Locked held(fake_.lock_);
    if (!Holds(open_[up]))
      return;
    while (up-- > 0 && !Holds(open_[up]) && !RecordsLeft(up)) {
    }
    if (up >= open_.size() || Holds(open_[up]))
      return;
  }
  FindAgain(up);
}

std::unique_ptr<ListingStack> FakePlatform::NewListingStack(std::size_t mostOpen) {
  if (mostStacks_ != 0 && stacksMade_ >= mostStacks_)
    throw std::bad_alloc();
  ++stacksMade_;
  stackShares_.push_back(mostOpen);
  return std::make_unique<FakeListingStack>(*this, mostOpen);
}

// The top by `directoryPath`; below it, the entry `name` that the listing
// `parent` delivered last, whose path the fake makes itself, as the walk
// passes none. POSIX style: below the top, from the directory the parent
// lists, as openat opens it from the parent's descriptor, never again
// through the top's path.
int FakePlatform::OpenAt(const std::string& directoryPath, int parent, std::string_view name) {
  if (parent < 0)
    return OpenPath(directoryPath, KeyOf(directoryPath),
                    [&](Listing& listing) { return OpenWindowsListing(listing, parent, name); });
  const Listing& above = listings_.at(parent);
  return OpenPath(above.Path + std::string(name) + conventions_.Separator,
                  above.Key + conventions_.Separator + std::string(name),
                  [&](Listing& listing) { return OpenWindowsListing(listing, parent, name); });
}

int FakePlatform::OpenBelow(const Listing& parent, std::string_view name) {
  return OpenPath(parent.Path + std::string(name) + conventions_.Separator,
                  parent.Key + conventions_.Separator + std::string(name),
                  [&](Listing& listing) { return OpenWindowsChild(listing, parent, name); });
}

// A Windows directory is found as `openWindows` finds it; a POSIX one from
// `key`, made before the hook, which may change the volume it lies in.
int FakePlatform::OpenPath(std::string path, const std::string& key,
                           const std::function<bool(Listing&)>& openWindows) {
  Listing listing;
  listing.Path = std::move(path);
  if (onOpenListing_)
    onOpenListing_(listing.Path);
  if (Fails(Call::OpenListing, listing.Path))
    return -1;
  if (style_ == Style::Windows) {
    if (!openWindows(listing))
      return -1;
  } else {
    const Node* node =
        TooLong(listing.Path) || listing.Path.empty() ? nullptr : Resolve(key, true, &listing.Key);
    if (node == nullptr || node->Kind != NodeKind::Directory)
      return -1;
  }
  const int id = nextListing_++;
  Count(id, std::move(listing));
  if (OpenListingCount() > mostOpenListings_)
    mostOpenListings_ = OpenListingCount();
  return id;
}

int FakePlatform::ShareParent(int listing) {
  if (openListingLimit_ != 0 && listings_.size() >= openListingLimit_)
    return -1;
  Listing shared = listings_.at(listing);
  shared.Ended = true;
  const int id = nextListing_++;
  Count(id, std::move(shared));
  parentUsers_[id] = 1;
  if (OpenListingCount() > mostOpenListings_)
    mostOpenListings_ = OpenListingCount();
  return id;
}

void FakePlatform::LeaveParent(int shared) {
  const auto users = parentUsers_.find(shared);
  if (--users->second > 0)
    return;
  parentUsers_.erase(users);
  CloseAt(shared);
}

// As windows/win32.cpp opens listings: the top by the extended-length form of its
// full form, any other by its parent's path and the exact name of the entry
// that the parent delivered last, never by `directoryPath`. The system
// resolves each such path whole, links included.
bool FakePlatform::OpenWindowsListing(Listing& listing, int parent, std::string_view name) {
  if (parent < 0) {
    listing.SystemPath = TopListingPath(listing.Path, FullForm(listing.Path));
    systemListingPaths_.push_back(listing.SystemPath);
    WideString ignored;
    if (pathText_ == PathText::Utf8 && !WideFromUtf8(listing.Path, &ignored))
      return false;
    const Node* node = Resolve(SystemKey(listing.SystemPath), true, &listing.Key, NamedNow());
    return node != nullptr && node->Kind == NodeKind::Directory &&
           !Refused(listing.SystemPath + "*");
  }
  const Listing& above = listings_.at(parent);
  // The walk must open a directory right after its parent delivered it.
  const auto directory = nodes_.find(above.Key);
  if (above.Delivered == kNothing || directory == nodes_.end() ||
      above.Delivered >= directory->second.Children.size())
    return false;
  if (directory->second.Children[above.Delivered] != name)
    return false;
  return OpenWindowsChild(listing, above, name);
}

// By the parent's path and the exact name it listed, which the system takes
// as it is, as it finds it now.
bool FakePlatform::OpenWindowsChild(Listing& listing, const Listing& above, std::string_view name) {
  listing.SystemPath = above.SystemPath + std::string(name) + '\\';
  systemListingPaths_.push_back(listing.SystemPath);
  // A path through a name holding a wildcard is invalid.
  if (HasWildcard(std::string(name)))
    return false;
  const Node* node = Resolve(SystemKey(listing.SystemPath), true, &listing.Key, NamedBy::Listing);
  return node != nullptr && node->Kind == NodeKind::Directory && !Refused(listing.SystemPath + "*");
}

// The next record of `listing` after its `index`th asks nothing more of
// the system: it is a directory's, or a Windows listing's (which carries
// every size).
bool FakePlatform::NextAtHand(const Listing& open, std::size_t index) const {
  if (!tellsNextAtHand_)
    return false;
  if (index + 1 < 2)
    return true;
  const auto directory = nodes_.find(open.Key);
  if (directory == nodes_.end() || index - 1 >= directory->second.Children.size())
    return false;
  if (style_ != Style::Posix)
    return true;
  const auto next =
      nodes_.find(open.Key + conventions_.Separator + directory->second.Children[index - 1]);
  return next != nodes_.end() && next->second.Kind != NodeKind::File;
}

// POSIX style: a file's size takes a stat of its own (StatEntry), which
// finds it gone when it went since it was listed; the listing goes on.
bool FakePlatform::NextOf(int listing, DirectoryEntry* entry) {
  Listing& open = listings_.at(listing);
  for (;;) {
    open.Delivered = kNothing;
    if (open.Ended || Fails(Call::NextEntry, open.Path))
      return false;
    const auto directory = nodes_.find(open.Key);
    const std::size_t index = open.Next++;
    *entry = DirectoryEntry{};
    if (index < 2) {
      entry->Name = index == 0 ? "." : "..";
      entry->Kind = EntryKind::Directory;
      entry->NextAtHand = NextAtHand(open, index);
      return true;
    }
    // A directory moved or removed while it is listed has nothing more.
    if (directory == nodes_.end() || index - 2 >= directory->second.Children.size())
      return false;
    const std::string& name = directory->second.Children[index - 2];
    const auto found = nodes_.find(open.Key + conventions_.Separator + name);
    if (found == nodes_.end())
      return false;
    const NodeKind kind = found->second.Kind;
    entry->Name = name;
    entry->Kind = kind == NodeKind::File ? EntryKind::File : EntryKind::Directory;
    entry->Size = kind == NodeKind::File ? found->second.Size : 0;
    // Windows flags junctions, links and mount points; POSIX cannot rule out
    // a loop anywhere.
    entry->MayLoop = style_ == Style::Windows ? kind == NodeKind::Link : kind != NodeKind::File;
    if (kind != NodeKind::File)
      open.Delivered = index - 2;
    if (style_ != Style::Posix || kind != NodeKind::File) {
      entry->NextAtHand = NextAtHand(open, index);
      return true;
    }
    // The stat's hook may change the volume, and with it move the names
    // of the directory node: the name delivered is the one found then.
    const std::string asked(name);
    if (!StatOf(open.Path, open.Key, asked, &entry->Size))
      continue;
    const std::vector<std::string>& now = nodes_.at(open.Key).Children;
    entry->Name = *std::find(now.begin(), now.end(), asked);
    return true;
  }
}

bool FakePlatform::StatOf(const std::string& path, const std::string& key, const std::string& name,
                          std::int64_t* size) {
  const std::string entryPath = path + name;
  if (onStatEntry_)
    onStatEntry_(entryPath);
  if (Fails(Call::StatEntry, entryPath))
    return false;
  // One that has become a directory since is not followed either.
  const auto found = nodes_.find(key + conventions_.Separator + name);
  if (found == nodes_.end() || found->second.Kind != NodeKind::File)
    return false;
  *size = found->second.Size;
  return true;
}

// Reads records as NextOf does, each one a NextEntry call that may fail,
// but leaves their stats to the batch.
bool FakePlatform::ReadForBatch(int listing, FakeSharedStats& batch) {
  Listing& open = listings_.at(listing);
  if (style_ != Style::Posix || open.Ended || open.Next < 2)
    return false;
  const auto directory = nodes_.find(open.Key);
  if (directory == nodes_.end())
    return false;
  const std::vector<std::string>& children = directory->second.Children;
  const std::size_t first = open.Next - 2;
  std::size_t toAsk = 0;
  for (std::size_t i = first; i < std::min(children.size(), first + batchRecords_); ++i) {
    const auto found = nodes_.find(open.Key + conventions_.Separator + children[i]);
    if (found != nodes_.end() && found->second.Kind == NodeKind::File)
      ++toAsk;
  }
  if (toAsk < kBatchFrom)
    return false;
  batch.Begin(open.Path, open.Key);
  for (std::size_t n = 0; n < batchRecords_; ++n) {
    if (Fails(Call::NextEntry, open.Path)) {
      open.Ended = true;
      break;
    }
    const std::size_t index = open.Next++ - 2;
    const auto found = index < children.size()
                           ? nodes_.find(open.Key + conventions_.Separator + children[index])
                           : nodes_.end();
    if (found == nodes_.end()) {
      open.Ended = true;
      break;
    }
    batch.Add(children[index], found->second.Kind == NodeKind::File);
  }
  return true;
}

bool FakePlatform::IdentifyOf(int listing, DirectoryId* id) {
  const Listing& open = listings_.at(listing);
  if (Fails(Call::IdentifyListing, open.Path))
    return false;
  const auto node = nodes_.find(open.Key);
  if (node == nodes_.end())
    return false;
  id->Volume = 1;
  id->Object = node->second.Id;
  return true;
}

void FakePlatform::FindAgainBelow(const std::string& topKey, const std::string& topPath,
                                  Listing& listing) {
  ++foundAgain_;
  std::string key;
  const std::string below = listing.Path.substr(std::min(topPath.size(), listing.Path.size()));
  const Node* node = Resolve(topKey + conventions_.Separator + below, true, &key, NamedBy::Listing);
  if (node == nullptr || node->Kind != NodeKind::Directory || key != listing.Key)
    listing.Ended = true;
}

bool FakePlatform::RoomForListings(std::size_t listings) const {
  if (openListingLimit_ == 0)
    return true;
  if (!numbered_)
    return listings_.size() + listings <= openListingLimit_;
  std::size_t free = 0;
  for (std::size_t number = 0; number < openListingLimit_ && free < listings; ++number)
    free += number >= numberInUse_.size() || !numberInUse_[number] ? std::size_t{1} : 0;
  return free >= listings;
}

void FakePlatform::Count(int id, Listing listing) {
  if (numbered_) {
    std::size_t number = 0;
    while (number < numberInUse_.size() && numberInUse_[number])
      ++number;
    if (number == numberInUse_.size())
      numberInUse_.push_back(false);
    numberInUse_[number] = true;
    listing.Number = number;
  }
  listings_.emplace(id, std::move(listing));
}

void FakePlatform::CloseAt(int listing) {
  const auto open = listings_.find(listing);
  if (open == listings_.end())
    return;
  if (numbered_)
    numberInUse_[open->second.Number] = false;
  listings_.erase(open);
}

} // namespace tally
