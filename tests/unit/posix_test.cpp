// posix_test.cpp: the POSIX platform's walk on real directories, where the
// fake volume cannot stand in: levels that give their descriptors up past the
// budget, and the way back to them, through ".." or by name from the top,
// also when parts of the tree move while the walk is below them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "measure/measure_path.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/posix/listing_stack.h"
#include "platform/posix/mounts.h"
#include "platform/posix/processors.h"

// The allocations on this thread before one fails: counted down by every
// operator new while above 0, and the one that brings it to 0 throws. Every
// form that is not over-aligned is replaced, so that each block is freed as
// it was allocated (a sanitizer checks); not inlined, so that the compiler
// sees no malloc freed as a new.
thread_local int allocationsBeforeFailure = 0;

[[gnu::noinline]] void* AllocateUnlessToldToFail(std::size_t size) {
  if (allocationsBeforeFailure > 0 && --allocationsBeforeFailure == 0)
    return nullptr;
  return std::malloc(size != 0 ? size : 1);
}
void* operator new(std::size_t size) {
  if (void* block = AllocateUnlessToldToFail(size))
    return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateUnlessToldToFail(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateUnlessToldToFail(size);
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  operator delete(block);
}
void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  operator delete(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}

namespace tally {
namespace {

namespace fs = std::filesystem;

// The descriptors the process has open, or -1 where the system cannot say.
int OpenDescriptors() {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr)
    return -1;
  int count = 0;
  while (readdir(listing) != nullptr)
    ++count;
  closedir(listing);
  return count - 3; // ".", ".." and the listing's own descriptor
}

// The process's descriptor limit set to leave `free` descriptors above
// the lowest one free now, and put back as it was.
class DescriptorLimit {
public:
  DescriptorLimit() {
    lowest_ = dup(0);
    if (lowest_ >= 0)
      close(lowest_);
    known_ = lowest_ >= 0 && getrlimit(RLIMIT_NOFILE, &saved_) == 0;
  }
  bool Known() const { return known_; }
  bool Leave(int free) const {
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_ + free);
    return setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  bool Restore() const { return setrlimit(RLIMIT_NOFILE, &saved_) == 0; }

private:
  int lowest_ = -1;
  rlimit saved_{};
  bool known_ = false;
};

// The names in `directory`, in the order its listing delivers them.
std::vector<std::string> ListingOrder(const fs::path& directory) {
  std::vector<std::string> names;
  DIR* listing = opendir(directory.c_str());
  EXPECT_NE(listing, nullptr);
  while (const dirent* record = readdir(listing)) {
    const std::string name = record->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(listing);
  return names;
}

// A scratch directory below /tmp, removed with everything below it however
// deep (std::filesystem would hold a descriptor per level).
class ScratchDirectory {
public:
  ScratchDirectory() {
    char pattern[] = "/tmp/tally-posix-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    path_ = pattern;
  }
  ~ScratchDirectory() { EXPECT_EQ(std::system(("rm -rf '" + path_.string() + "'").c_str()), 0); }
  const fs::path& Path() const { return path_; }

private:
  fs::path path_;
};

// The system platform, as the program makes it.
std::unique_ptr<Platform> SystemPlatform() {
  char program[] = "tally";
  char* argv[] = {program, nullptr};
  return CreateSystemPlatform(1, argv);
}

// Passes every call on to the system platform but the listings, which go to
// stacks of its own with the budget `budget`; notes the most descriptors
// open during a walk, and runs `AfterOpening` once the listing of the
// directory `Trigger` (its path as the walk reached it, for the one-thread
// walk) has opened, or, with `TriggerAtOpen`, once that many listings have
// opened across the stacks (for walks on threads, which count nothing), and
// `AtHandOver` with the name of each subdirectory handed over unopened.
class Watcher final : public Platform {
public:
  explicit Watcher(std::size_t budget) : system_(SystemPlatform()), budget_(budget) {}

  std::string Trigger;
  int TriggerAtOpen = 0;
  std::function<void()> AfterOpening;
  std::function<void(const std::string& name)> AtHandOver;
  int MostDescriptors = 0;

  const PlatformConventions& Conventions() const override { return system_->Conventions(); }
  void SetPathText(PathText text) override { system_->SetPathText(text); }
  std::string FullPathName(const std::string& path) override { return system_->FullPathName(path); }
  bool QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                           std::uint32_t* sectorsPerCluster) override {
    return system_->QueryAllocationUnit(volume, bytesPerSector, sectorsPerCluster);
  }
  bool FindPlainFile(const std::string& path, std::int64_t* size, VolumeId* volume) override {
    return system_->FindPlainFile(path, size, volume);
  }
  bool IsExistingDirectory(const std::string& path, VolumeId* volume) override {
    return system_->IsExistingDirectory(path, volume);
  }
  std::unique_ptr<ListingStack> NewListingStack(std::size_t) override {
    return std::make_unique<WatchedStack>(*this);
  }
  std::size_t ListingBudget() override { return budget_; }
  unsigned UsableProcessors() override { return 1; }
  std::uint64_t MonotonicMicroseconds() override { return system_->MonotonicMicroseconds(); }
  ProcessorTimes ReadProcessorTimes() override { return system_->ReadProcessorTimes(); }
  int OpenInput(const std::string& name) override { return system_->OpenInput(name); }
  std::size_t ReadInput(int input, char* buffer, std::size_t capacity) override {
    return system_->ReadInput(input, buffer, capacity);
  }
  void CloseInput(int input) override { system_->CloseInput(input); }
  std::string RawCommandLine() override { return system_->RawCommandLine(); }
  void WriteLine(std::string_view text) override { system_->WriteLine(text); }

private:
  class WatchedStack final : public ListingStack {
  public:
    explicit WatchedStack(Watcher& watcher) : watcher_(watcher), listings_(watcher.budget_) {}
    ListingHandle OpenListing(const std::string& directoryPath, ListingHandle parent,
                              std::string_view name) override {
      const ListingHandle listing = listings_.OpenListing(directoryPath, parent, name);
      if (watcher_.TriggerAtOpen > 0) {
        if (listing != kNoListing && ++watcher_.opens_ == watcher_.TriggerAtOpen)
          watcher_.AfterOpening();
        return listing;
      }
      watcher_.Note();
      if (listing == kNoListing)
        return listing;
      paths_.resize(static_cast<std::size_t>(listing));
      paths_.push_back(parent == kNoListing ? directoryPath
                                            : paths_.back() + std::string(name) + "/");
      if (paths_.back() == watcher_.Trigger && watcher_.AfterOpening) {
        watcher_.AfterOpening();
        watcher_.AfterOpening = nullptr;
      }
      return listing;
    }
    bool NextEntry(ListingHandle listing, DirectoryEntry* entry) override {
      const bool delivered = listings_.NextEntry(listing, entry);
      if (watcher_.TriggerAtOpen == 0)
        watcher_.Note();
      return delivered;
    }
    bool IdentifyListing(ListingHandle listing, DirectoryId* id) override {
      return listings_.IdentifyListing(listing, id);
    }
    void CloseListing(ListingHandle listing) override { listings_.CloseListing(listing); }
    std::unique_ptr<DetachedListing> Detach(ListingHandle listing) override {
      return listings_.Detach(listing);
    }
    std::unique_ptr<DetachedListing> DetachUnopened(ListingHandle parent,
                                                    std::string_view name) override {
      std::unique_ptr<DetachedListing> detached = listings_.DetachUnopened(parent, name);
      if (watcher_.TriggerAtOpen == 0)
        watcher_.Note();
      if (detached != nullptr && watcher_.AtHandOver)
        watcher_.AtHandOver(std::string(name));
      return detached;
    }
    ListingHandle Adopt(std::unique_ptr<DetachedListing> detached) override {
      const ListingHandle listing = listings_.Adopt(std::move(detached));
      if (watcher_.TriggerAtOpen == 0)
        watcher_.Note();
      return listing;
    }
    void LimitOpenListings(std::size_t mostOpen) override { listings_.LimitOpenListings(mostOpen); }
    void ShareWorkWith(WorkHelpers* helpers) override { listings_.ShareWorkWith(helpers); }
    void AskForRoomOf(ListingRoom* room) override { listings_.AskForRoomOf(room); }
    bool GiveBack() override { return listings_.GiveBack(); }

  private:
    Watcher& watcher_;
    PosixListingStack listings_;
    std::vector<std::string> paths_; // of the open listings
  };

  void Note() { MostDescriptors = std::max(MostDescriptors, OpenDescriptors()); }

  std::unique_ptr<Platform> system_;
  std::size_t budget_;
  std::atomic<int> opens_{0};
};

// A chain of kLevels directories, root/c0/c1/..., each holding its next
// directory and kFiles files of sizes unique in the whole chain.
class PosixWalkTest : public ::testing::Test {
protected:
  static constexpr int kLevels = 12;
  static constexpr int kFiles = 20;
  static constexpr std::size_t kBudget = 4;

  PosixWalkTest() { MakeChain(scratch_.Path() / "root"); }

  void MakeChain(const fs::path& root) {
    root_ = root;
    levels_.clear();
    fs::path level = root_;
    for (int i = 0; i < kLevels; ++i) {
      // The next directory first: where a listing keeps the order of
      // making, the files come after it, and the way back has work to do.
      if (i + 1 < kLevels)
        fs::create_directories(level / ("c" + std::to_string(i)));
      for (int j = 0; j < kFiles; ++j) {
        std::ofstream(level / ("f" + std::to_string(j))) << std::string(Size(i, j), 'x');
      }
      levels_.push_back(level);
      level /= "c" + std::to_string(i);
    }
  }
  static std::size_t Size(int level, int file) {
    return static_cast<std::size_t>(level * kFiles + file + 1);
  }

  // The walk's path of level `i`, as it names it to OpenListing.
  std::string WalkPath(int i) const {
    std::string path = root_.string() + "/";
    for (int k = 0; k < i; ++k)
      path += "c" + std::to_string(k) + "/";
    return path;
  }

  // The files of level `i` that its listing delivers before the next
  // directory: the walk has taken them when it goes down.
  std::vector<int> FilesBeforeDescent(int i) const {
    std::vector<int> files;
    for (const std::string& name : ListingOrder(levels_[static_cast<std::size_t>(i)])) {
      if (name == "c" + std::to_string(i))
        break;
      files.push_back(std::stoi(name.substr(1)));
    }
    return files;
  }

  // True when some level among [0, end) has files after its next directory,
  // so that the walk must come back to it.
  bool SomeLevelHasFilesLeft(int end) const {
    for (int i = 0; i < end; ++i) {
      if (static_cast<int>(FilesBeforeDescent(i).size()) < kFiles)
        return true;
    }
    return false;
  }

  ScratchDirectory scratch_;
  fs::path root_;
  std::vector<fs::path> levels_;
};

TEST_F(PosixWalkTest, DeeperThanTheBudgetEveryFileCountsWithinTheBudget) {
  if (!SomeLevelHasFilesLeft(kLevels - 4))
    GTEST_SKIP() << "every listing here delivers its subdirectory last";
  Watcher watcher(kBudget);
  const int before = OpenDescriptors();
  TUsageRecord record;
  MeasurePath(watcher, root_.string(), record);

  std::int64_t total = 0;
  for (int i = 0; i < kLevels; ++i) {
    for (int j = 0; j < kFiles; ++j)
      total += static_cast<std::int64_t>(Size(i, j));
  }
  EXPECT_EQ(record.FileCount, kLevels * kFiles);
  EXPECT_EQ(record.TotalBytes, total);
  if (before >= 0) {
    EXPECT_LE(watcher.MostDescriptors - before, static_cast<int>(kBudget));
    EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
  }
}

TEST_F(PosixWalkTest, SharedBetweenWalkersEveryFileCountsWithinTheBudget) {
  // 20 descriptors for the walk: 4 walkers of 2 each, and the rest for the
  // directories waiting to be taken. Each order of steps hands directories
  // over at other depths, so walkers give theirs up and find their way back
  // from tops they adopted.
  std::int64_t total = 0;
  for (int i = 0; i < kLevels; ++i) {
    for (int j = 0; j < kFiles; ++j)
      total += static_cast<std::int64_t>(Size(i, j));
  }
  for (unsigned seed = 1; seed <= 20; ++seed) {
    Watcher watcher(20);
    const int before = OpenDescriptors();
    std::mt19937 order(seed);
    WalkSettings settings;
    settings.MostThreads = 4;
    settings.EntriesBeforeThreads = seed % 3 == 0 ? 0 : 30;
    settings.Schedule = [&order](std::size_t choices) { return order() % choices; };
    TUsageRecord record;
    MeasurePath(watcher, root_.string(), record, settings);
    EXPECT_EQ(record.FileCount, kLevels * kFiles) << "seed " << seed;
    EXPECT_EQ(record.TotalBytes, total) << "seed " << seed;
    if (before >= 0) {
      EXPECT_LE(watcher.MostDescriptors - before, 20) << "seed " << seed;
      EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open, seed " << seed;
    }
  }
}

TEST(PosixParallelWalk, TreeChangedUnderManyThreadsLeavesNoDescriptorOpen) {
  ScratchDirectory scratch;
  const fs::path root = scratch.Path() / "t";
  for (int d = 0; d < 30; ++d) {
    for (int e = 0; e < 4; ++e) {
      const fs::path dir = root / ("d" + std::to_string(d)) / ("e" + std::to_string(e));
      fs::create_directories(dir);
      for (int f = 0; f < 20; ++f)
        std::ofstream(dir / ("f" + std::to_string(f))) << "x";
    }
  }
  const auto platform = SystemPlatform();
  const int before = OpenDescriptors();
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int n = 0; !stop; ++n) {
      const fs::path dir = root / ("d" + std::to_string(n % 30));
      std::error_code ignored;
      fs::rename(dir, root / "moving", ignored);
      fs::create_directories(root / "moving" / ("new" + std::to_string(n)), ignored);
      fs::rename(root / "moving", dir, ignored);
      fs::remove_all(dir / ("new" + std::to_string(n - 1)), ignored);
    }
  });
  for (int run = 0; run < 10; ++run) {
    WalkSettings settings;
    settings.MostThreads = 8;
    settings.EntriesBeforeThreads = 0;
    TUsageRecord record;
    MeasurePath(*platform, root.string(), record, settings);
    EXPECT_LE(record.FileCount, 30 * 4 * 20 * 2);
  }
  stop = true;
  churn.join();
  if (before >= 0) {
    EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
  }
}

// The subdirectories of a wide directory are handed over before they are
// opened, on the real stack, in schedules: the first one handed over is
// swapped for a symbolic link to a directory outside the tree, moved out of
// the tree or renamed before the walker that takes it opens it. Each is
// measured as the one-thread walk meets the same change right after listing
// it: the link not followed (and not counted: the listing said directory),
// nothing outside the tree counted, the renamed one counted at most once.
TEST(PosixParallelWalk, SubdirectoryChangedBetweenHandOverAndOpen) {
  ScratchDirectory scratch;
  const fs::path root = scratch.Path() / "w";
  constexpr int kSubdirectories = 40;
  std::int64_t total = 0;
  for (int d = 0; d < kSubdirectories; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 2; ++f) {
      std::ofstream(dir / ("f" + std::to_string(f)))
          << std::string(static_cast<std::size_t>(d * 2 + f + 1), 'x');
      total += d * 2 + f + 1;
    }
  }
  fs::create_directories(scratch.Path() / "outside");
  std::ofstream(scratch.Path() / "outside" / "big") << std::string(100000, 'x');
  enum class Change { SwappedForALink, MovedOut, Renamed };
  const int before = OpenDescriptors();
  for (const Change change : {Change::SwappedForALink, Change::MovedOut, Change::Renamed}) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
      const std::string where =
          "change " + std::to_string(static_cast<int>(change)) + ", seed " + std::to_string(seed);
      std::string changed;
      Watcher watcher(64);
      watcher.AtHandOver = [&](const std::string& name) {
        if (!changed.empty())
          return;
        changed = name;
        const fs::path aside = scratch.Path() / "aside";
        if (change == Change::Renamed) {
          fs::rename(root / name, root / ("r" + name));
          return;
        }
        fs::rename(root / name, aside);
        if (change == Change::SwappedForALink)
          fs::create_directory_symlink(scratch.Path() / "outside", root / name);
      };
      std::mt19937 order(seed);
      WalkSettings settings;
      settings.MostThreads = 3 + seed % 3;
      settings.EntriesBeforeThreads = 0;
      settings.Schedule = [&order](std::size_t choices) { return order() % choices; };
      TUsageRecord record;
      MeasurePath(watcher, root.string(), record, settings);
      ASSERT_FALSE(changed.empty()) << where << ": nothing was handed over";
      const int d = std::stoi(changed.substr(1));
      const std::int64_t without = total - (d * 2 + 1) - (d * 2 + 2);
      if (change == Change::Renamed) {
        EXPECT_TRUE(record.TotalBytes == total || record.TotalBytes == without) << where;
        fs::rename(root / ("r" + changed), root / changed);
      } else {
        EXPECT_EQ(record.FileCount, 2 * kSubdirectories - 2) << where;
        EXPECT_EQ(record.TotalBytes, without) << where;
        fs::remove(root / changed);
        fs::rename(scratch.Path() / "aside", root / changed);
      }
      if (before >= 0) {
        EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open, " << where;
      }
    }
  }
}

// Helpers that are always idle: each offer is taken by three threads at
// once, after `AtFirstOffer` has run, until it is withdrawn. The steps the
// threads took and those the owner counted are summed.
class ThreadHelpers final : public WorkHelpers {
public:
  std::function<void()> AtFirstOffer;
  int Offers = 0;
  std::atomic<std::size_t> HelperSteps{0};
  std::size_t OwnerSteps = 0;

  bool HaveIdle() override { return true; }
  void Offer(SharedWork& work) override {
    if (Offers++ == 0 && AtFirstOffer)
      AtFirstOffer();
    for (int i = 0; i < 3; ++i)
      threads_.emplace_back([this, &work] {
        while (const std::size_t steps = work.DoSome())
          HelperSteps += steps;
      });
  }
  void Withdraw(SharedWork&) override {
    for (std::thread& thread : threads_)
      thread.join();
    threads_.clear();
  }
  void CountSteps(std::size_t steps) override { OwnerSteps += steps; }

private:
  std::vector<std::thread> threads_;
};

struct Delivered {
  std::string Name;
  EntryKind Kind;
  std::int64_t Size;
  bool StepCounted = false; // not compared: how the entry was counted
  friend bool operator==(const Delivered& a, const Delivered& b) {
    return a.Name == b.Name && a.Kind == b.Kind && a.Size == b.Size;
  }
};

// Everything the listing of `directory` delivers, in order, its stats
// taken by `helpers` (null: by the stack alone).
std::vector<Delivered> ListWith(const fs::path& directory, WorkHelpers* helpers,
                                std::function<void()>* afterEach = nullptr) {
  PosixListingStack stack(8);
  stack.ShareWorkWith(helpers);
  const ListingHandle listing = stack.OpenListing(directory.string() + "/", kNoListing, {});
  EXPECT_NE(listing, kNoListing);
  std::vector<Delivered> delivered;
  DirectoryEntry entry;
  while (listing != kNoListing && stack.NextEntry(listing, &entry)) {
    delivered.push_back(
        Delivered{std::string(entry.Name), entry.Kind, entry.Size, entry.StepCounted});
    if (afterEach != nullptr && *afterEach)
      (*afterEach)();
  }
  if (listing != kNoListing)
    stack.CloseListing(listing);
  return delivered;
}

// A listing adopted by a stack that fails to allocate its place, at each of
// the allocations in turn: the descriptor is closed with the listing, never
// lost; once every allocation succeeds the stack holds it.
TEST(PosixHandOver, AdoptThatFailsToAllocateLosesNoDescriptor) {
  ScratchDirectory scratch;
  fs::create_directories(scratch.Path() / "sub");
  const int before = OpenDescriptors();
  if (before < 0)
    GTEST_SKIP() << "the system does not say which descriptors are open";
  for (int failing = 1;; ++failing) {
    SCOPED_TRACE(failing);
    PosixListingStack giver(8);
    const ListingHandle top = giver.OpenListing(scratch.Path().string() + "/", kNoListing, {});
    ASSERT_NE(top, kNoListing);
    const ListingHandle sub = giver.OpenListing(std::string(), top, "sub");
    ASSERT_NE(sub, kNoListing);
    std::unique_ptr<DetachedListing> detached = giver.Detach(sub);
    giver.CloseListing(top);
    PosixListingStack taker(8);
    allocationsBeforeFailure = failing;
    bool failed = false;
    try {
      const ListingHandle adopted = taker.Adopt(std::move(detached));
      allocationsBeforeFailure = 0;
      taker.CloseListing(adopted);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    allocationsBeforeFailure = 0;
    EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was lost";
    if (!failed)
      break;
    ASSERT_LT(failing, 20) << "Adopt allocates without end";
  }
}

// A long listing whose stats three threads take at once, as steps of
// shared work that the walk counts for its rate as they are taken: each
// entry of a batch is one step, taken by the owner or a helper, and comes
// marked as counted.
TEST(PosixSharedStats, EachEntryOfABatchIsOneStepCountedOnce) {
  ScratchDirectory scratch;
  for (int f = 0; f < 5000; ++f)
    std::ofstream(scratch.Path() / ("f" + std::to_string(f)));
  fs::create_directories(scratch.Path() / "d");
  ThreadHelpers helpers;
  const std::vector<Delivered> delivered = ListWith(scratch.Path(), &helpers);
  ASSERT_EQ(delivered.size(), 2u + 5000 + 1);
  const auto counted = static_cast<std::size_t>(std::count_if(
      delivered.begin(), delivered.end(), [](const Delivered& d) { return d.StepCounted; }));
  EXPECT_EQ(counted, helpers.HelperSteps + helpers.OwnerSteps);
#if TALLY_TEST_SHARED_STATS
  EXPECT_GT(helpers.Offers, 1);
  EXPECT_GT(counted, 4000u);
#endif
}

// A long listing whose stats three threads take at once, relative to the
// listing's own descriptor: renamed under them it still delivers every
// entry, in the order of its listing, with its size; files removed under
// them are left out, and nothing else.
TEST(PosixSharedStats, DeliveredInListingOrderWhileTheDirectoryIsRenamedOrEmptied) {
  ScratchDirectory scratch;
  const fs::path flat = scratch.Path() / "flat";
  fs::create_directories(flat);
  for (int f = 0; f < 400; ++f) {
    std::ofstream(flat / ("f" + std::to_string(f)))
        << std::string(static_cast<std::size_t>(f), 'x');
    if (f % 97 == 0)
      fs::create_directories(flat / ("d" + std::to_string(f)));
  }
  fs::create_symlink("f1", flat / "link");
  const std::vector<Delivered> alone = ListWith(flat, nullptr);
  ASSERT_EQ(alone.size(), 2u + 400 + 5 + 1);

  const int before = OpenDescriptors();
  {
    ThreadHelpers helpers;
    const fs::path renamed = scratch.Path() / "renamed";
    helpers.AtFirstOffer = [&] { fs::rename(flat, renamed); };
    EXPECT_EQ(ListWith(flat, &helpers), alone);
    if (helpers.Offers > 0)
      fs::rename(renamed, flat);
#if TALLY_TEST_SHARED_STATS
    EXPECT_GT(helpers.Offers, 0);
#endif
  }
  {
    // What was delivered before the first offer was asked before the
    // files went.
    ThreadHelpers helpers;
    std::size_t deliveredBefore = 0;
    std::size_t delivered = 0;
    std::function<void()> count = [&] { ++delivered; };
    helpers.AtFirstOffer = [&] {
      deliveredBefore = delivered;
      for (int f = 1; f < 400; f += 2)
        fs::remove(flat / ("f" + std::to_string(f)));
    };
    const std::vector<Delivered> emptied = ListWith(flat, &helpers, &count);
    std::vector<Delivered> expected(alone.begin(),
                                    alone.begin() + static_cast<long>(deliveredBefore));
    for (std::size_t i = deliveredBefore; i < alone.size(); ++i) {
      const std::string& name = alone[i].Name;
      if (!(name[0] == 'f' && std::stoi(name.substr(1)) % 2 == 1))
        expected.push_back(alone[i]);
    }
#if TALLY_TEST_SHARED_STATS
    EXPECT_GT(helpers.Offers, 0);
#endif
    EXPECT_EQ(emptied, helpers.Offers > 0 ? expected : alone);
  }
  if (before >= 0) {
    EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
  }
}

TEST(PosixProcessors, CgroupQuota) {
  struct Case {
    const char* cpuMax;
    unsigned processors;
  };
  const Case cases[] = {
      {"max 100000\n", 0},
      {"200000 100000\n", 2},
      {"150000 100000", 2},
      {"50000 100000", 1},
      {"", 0},
      {"garbage", 0},
      {"100000 0", 0},
      {"0 100000", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProcessorsOfQuota(c.cpuMax), c.processors) << c.cpuMax;
  EXPECT_GE(UsableProcessorsOnPosix(), 1u);
}

TEST(PosixProcessors, QuotaLooksWhereTheHierarchyIsMounted) {
  const std::string v1 = "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
  const std::string hybrid = "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw\n" + v1 +
                             "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 "
                             "cgroup2 rw\n";
  const std::string unified = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  // A container's view: only its own part of the hierarchy, under a blank.
  const std::string part = "50 40 0:26 /box /my\\040cgroups rw - cgroup2 cgroup2 rw\n";
  struct Case {
    const char* name;
    std::string mountInfo;
    const char* cgroups;
    std::vector<std::string> directories;
  };
  const Case cases[] = {
      {"hybrid",
       hybrid,
       "4:memory:/x\n1:cpu:/\n0::/a/b\n",
       {"/sys/fs/cgroup/unified/a/b", "/sys/fs/cgroup/unified/a", "/sys/fs/cgroup/unified"}},
      {"unified, at the root", unified, "0::/\n", {"/sys/fs/cgroup"}},
      {"unified", unified, "0::/user.slice\n", {"/sys/fs/cgroup/user.slice", "/sys/fs/cgroup"}},
      {"a part", part, "0::/box/job\n", {"/my cgroups/job", "/my cgroups"}},
      {"a part, at its root", part, "0::/box\n", {"/my cgroups"}},
      {"outside the part", part, "0::/boxes/job\n", {}},
      {"v1 only", v1, "1:cpu:/\n", {}},
      {"no cgroup2 mount", v1, "0::/a\n", {}},
      {"nothing readable", "", "", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CpuQuotaDirectories(c.mountInfo, c.cgroups), c.directories) << c.name;
}

// A thread's time on a processor and waiting for one, as Linux writes it: nanoseconds, then the
// count of timeslices.
TEST(PosixProcessors, SchedulerTimes) {
  struct Case {
    const char* text;
    bool read;
    std::uint64_t ran, waited;
  };
  const Case cases[] = {
      {"1221136 103834 2\n", true, 1221136, 103834},
      {"0 0 0\n", true, 0, 0}, // a kernel that keeps no such figures
      {"5 7", true, 5, 7},
      {"18446744073709551615 1 1\n", true, UINT64_MAX, 1},
      {"18446744073709551616 1 1\n", false, 0, 0},
      {"12\n", false, 0, 0},
      {"12 -3 1\n", false, 0, 0},
      {"12x 3 1\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t ran = 0;
    std::uint64_t waited = 0;
    EXPECT_EQ(ParseSchedulerTimes(c.text, &ran, &waited), c.read) << c.text;
    EXPECT_EQ(ran, c.ran) << c.text;
    EXPECT_EQ(waited, c.waited) << c.text;
  }
  std::uint64_t ran = 0;
  std::uint64_t waited = 0;
  if (!ReadThreadSchedule(&ran, &waited))
    GTEST_SKIP() << "this system does not tell how long a thread waits for a processor";
  // 20 ms on a processor show.
  const auto threadTime = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto started = threadTime();
  while (threadTime() - started < std::chrono::milliseconds(20)) {
  }
  std::uint64_t ranLater = 0;
  ASSERT_TRUE(ReadThreadSchedule(&ranLater, &waited));
  if (ranLater == 0)
    GTEST_SKIP() << "this kernel keeps no scheduler figures (schedstat reads 0)";
  EXPECT_GE(ranLater, ran + 10000);
}

// A thread's sleep shows as the span that was neither on a processor nor
// waiting for one.
TEST(PosixProcessors, ThreadTimesTellTheSleep) {
  const std::unique_ptr<Platform> system = SystemPlatform();
  std::thread([&system] {
    system->ReadProcessorTimes(); // the span starts here
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ProcessorTimes times = system->ReadProcessorTimes();
    if (!times.ThreadTold)
      return;
    EXPECT_GE(times.ThreadPassed, times.ThreadRan + times.ThreadWaited + 19000);
    EXPECT_LT(times.ThreadPassed, 20000000u);
  }).join();
  EXPECT_GT(system->ReadProcessorTimes().Process, 0u);
}

TEST_F(PosixWalkTest, MovedWhileTheWalkIsBelowItOnlyWhatMovedOutOfReachIsLost) {
  // When the walk reaches the leaf, levels 0 to 7 have given their
  // descriptors up and 8 to 11 hold theirs. Then parts of the tree move:
  // into `decoy`, which holds files of the same names as the levels, or
  // `away`. A level that moved with the walk below it is found through "..";
  // one that did not move, by its names from the top; the files that a
  // level has left after the walk went down add nothing only where neither
  // leads to it, in levels [LostFrom, LostTo).
  struct Case {
    const char* Name;
    std::function<void(const fs::path& decoy, const fs::path& away)> Move;
    int LostFrom = 0;
    int LostTo = 0;
  };
  const Case cases[] = {
      {"a level moved out of the tree",
       [&](const fs::path& decoy, const fs::path&) { fs::rename(levels_[4], decoy / "moved"); }},
      {"the whole tree renamed",
       [&](const fs::path&, const fs::path& away) { fs::rename(root_, away / "renamed"); }},
      {"a level moved, and a level below it moved out of it",
       [&](const fs::path& decoy, const fs::path& away) {
         fs::rename(levels_[8], away / "moved8");
         fs::rename(levels_[4], decoy / "moved4");
       },
       4, 8},
      {"the top replaced by a look-alike, and a level below it moved out of it",
       [&](const fs::path& decoy, const fs::path& away) {
         fs::rename(levels_[8], away / "moved8");
         fs::rename(root_, away / "old");
         fs::rename(decoy, root_);
       },
       0, 8},
  };
  if (!SomeLevelHasFilesLeft(8))
    GTEST_SKIP() << "every listing here delivers its subdirectory last";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDirectory scratch;
    MakeChain(scratch.Path() / "root");
    const fs::path decoy = scratch.Path() / "decoy";
    fs::create_directories(decoy / "c0");
    for (int j = 0; j < kFiles; ++j)
      std::ofstream(decoy / ("f" + std::to_string(j))) << std::string(1000, 'x');
    const fs::path away = scratch.Path() / "away";
    fs::create_directory(away);

    std::int32_t count = 0;
    std::int64_t total = 0;
    for (int i = 0; i < kLevels; ++i) {
      const std::vector<int> taken = FilesBeforeDescent(i);
      for (int j = 0; j < kFiles; ++j) {
        if (i < c.LostFrom || i >= c.LostTo ||
            std::find(taken.begin(), taken.end(), j) != taken.end()) {
          ++count;
          total += static_cast<std::int64_t>(Size(i, j));
        }
      }
    }
    Watcher watcher(kBudget);
    watcher.Trigger = WalkPath(kLevels - 1);
    bool moved = false;
    watcher.AfterOpening = [&] {
      c.Move(decoy, away);
      moved = true;
    };
    TUsageRecord record;
    MeasurePath(watcher, root_.string(), record);
    ASSERT_TRUE(moved) << "the walk never reached the leaf";
    EXPECT_EQ(record.FileCount, count);
    EXPECT_EQ(record.TotalBytes, total);
  }
}

TEST(PosixWalkLimits, TwoFreeDescriptorsWalkAnyDepthFewerEndTheWalk) {
  // Files at the top, then 1,200 levels holding nothing but the next: when
  // the walk comes back, it climbs them all at once to reach the top, in
  // more than one open.
  ScratchDirectory scratch;
  const fs::path root = scratch.Path() / "root";
  fs::create_directory(root);
  constexpr int kTopFiles = 30;
  for (int j = 0; j < kTopFiles; ++j)
    std::ofstream(root / ("t" + std::to_string(j)))
        << std::string(static_cast<std::size_t>(j), 'x');
  // The chain's first name is one that the listing delivers before some of
  // the files, so that the walk has to come back for them.
  std::string chain;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
    fs::create_directory(root / name);
    if (ListingOrder(root).back() != name) {
      chain = name;
      break;
    }
    fs::remove(root / name);
  }
  if (chain.empty())
    GTEST_SKIP() << "this file system lists the directories last";
  // Each level made relative to the one above, as whole paths would soon be
  // too long for the system.
  int level = open((root / chain).c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 1; i < 1200 && level >= 0; ++i) {
    EXPECT_EQ(mkdirat(level, "d", 0755), 0);
    const int next = openat(level, "d", O_RDONLY | O_DIRECTORY);
    close(level);
    level = next;
  }
  ASSERT_GE(level, 0);
  const int leaf = openat(level, "leaf", O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(write(leaf, "xyz", 3), 3);
  close(leaf);
  close(level);

  // A new descriptor takes the lowest free number: a soft limit just above
  // the n lowest free numbers leaves n to the walk. The platform is made
  // first, under the usual limit, as the program makes it before it walks.
  std::unique_ptr<Platform> platform = SystemPlatform();
  int lowest[2];
  for (int& fd : lowest) {
    fd = dup(0);
    ASSERT_GE(fd, 0);
  }
  for (const int fd : lowest)
    close(fd);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int before = OpenDescriptors();
  for (const int free : {2, 1, 0}) {
    SCOPED_TRACE(free);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(free == 0 ? lowest[0] : lowest[free - 1] + 1);
    TUsageRecord record;
    long error = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    try {
      MeasurePath(*platform, root.string(), record);
    } catch (const IoError& e) {
      error = e.Code();
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (free == 2) {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(record.FileCount, kTopFiles + 1);
      EXPECT_EQ(record.TotalBytes, kTopFiles * (kTopFiles - 1) / 2 + 3);
    } else {
      // Not a part of the tree passed off as all of it: the run ends.
      EXPECT_EQ(error, EMFILE);
      if (before >= 0) {
        EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
      }
      // The stack let go of everything: the next walk counts in full.
      MeasurePath(*platform, root.string(), record);
      EXPECT_EQ(record.FileCount, kTopFiles + 1);
    }
  }
}

// The process's own limit a few descriptors above what it holds, the walk's
// threads in schedules: wherever the one-thread walk counts the tree, its
// walkers give back what they hold (tops handed to them included), find it
// again by name, and count the same.
TEST_F(PosixWalkTest, WalkersGiveBackWhatTheyHoldWhereOneThreadCounts) {
  // Branches beside the chain, so that directories are handed over at
  // several depths, and a wide directory, whose subdirectories wait as
  // names, sharing their parent's descriptor, while descriptors are short.
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      const fs::path dir = root_ / ("b" + std::to_string(a)) / ("b" + std::to_string(b));
      fs::create_directories(dir);
      std::ofstream(dir / "f") << std::string(static_cast<std::size_t>(a * 3 + b + 1), 'x');
    }
  }
  for (int w = 0; w < 12; ++w) {
    const fs::path dir = root_ / "wide" / ("w" + std::to_string(w));
    fs::create_directories(dir);
    std::ofstream(dir / "f") << std::string(static_cast<std::size_t>(w + 1), 'y');
  }
  std::unique_ptr<Platform> platform = SystemPlatform();
  TUsageRecord expected;
  MeasurePath(*platform, root_.string(), expected);
  const DescriptorLimit limit;
  ASSERT_TRUE(limit.Known());
  const int before = OpenDescriptors();
  for (int free = 2; free <= 9; ++free) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
      std::mt19937 order(seed * 7 + static_cast<unsigned>(free));
      WalkSettings settings;
      settings.MostThreads = 2 + seed % 3;
      settings.EntriesBeforeThreads = 0;
      settings.Schedule = [&order](std::size_t choices) { return order() % choices; };
      TUsageRecord record;
      long error = 0;
      ASSERT_TRUE(limit.Leave(free));
      try {
        MeasurePath(*platform, root_.string(), record, settings);
      } catch (const IoError& e) {
        error = e.Code();
      }
      ASSERT_TRUE(limit.Restore());
      EXPECT_EQ(error, 0) << free << " free, seed " << seed;
      EXPECT_EQ(record.FileCount, expected.FileCount) << free << " free, seed " << seed;
      EXPECT_EQ(record.TotalBytes, expected.TotalBytes) << free << " free, seed " << seed;
      if (before >= 0) {
        EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
      }
    }
  }
}

// Runs on threads, each with the process's limit lowered to leave 2 to 4
// descriptors free once the walk has opened some listings, as a supervisor
// lowers a running job's.
struct LoweredLimitRuns {
  std::vector<unsigned> Threads;
  int Rounds = 6;
  int FirstOpen = 20; // the listings opened before the limit is lowered, in the first round
  int OpenStep = 10;  // and how many more in each later round
  std::function<void()> BeforeEach;    // what each run begins with
  std::function<void()> AfterLowering; // what is done as the limit is lowered
};

// Every run of `runs` on `path` counts `expected`, as one thread does, and
// leaves no descriptor open.
void ExpectCountedWhereverTheLimitIsLowered(const std::string& path, const TUsageRecord& expected,
                                            const LoweredLimitRuns& runs) {
  const DescriptorLimit limit;
  ASSERT_TRUE(limit.Known());
  const int before = OpenDescriptors();
  for (int free = 2; free <= 4; ++free) {
    for (const unsigned threads : runs.Threads) {
      for (int round = 0; round < runs.Rounds; ++round) {
        if (runs.BeforeEach)
          runs.BeforeEach();
        Watcher watcher(64);
        watcher.TriggerAtOpen = runs.FirstOpen + runs.OpenStep * round;
        watcher.AfterOpening = [&limit, &runs, free] {
          limit.Leave(free);
          if (runs.AfterLowering)
            runs.AfterLowering();
        };
        WalkSettings settings;
        settings.MostThreads = threads;
        settings.EntriesBeforeThreads = 0;
        TUsageRecord record;
        long error = 0;
        try {
          MeasurePath(watcher, path, record, settings);
        } catch (const IoError& e) {
          error = e.Code();
        }
        ASSERT_TRUE(limit.Restore());
        const std::string where = std::to_string(free) + " free, " + std::to_string(threads) +
                                  " threads, lowered at open " +
                                  std::to_string(watcher.TriggerAtOpen);
        EXPECT_EQ(error, 0) << where;
        EXPECT_EQ(record.FileCount, expected.FileCount) << where;
        EXPECT_EQ(record.TotalBytes, expected.TotalBytes) << where;
        if (before >= 0) {
          EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open, " << where;
        }
      }
    }
  }
}

// The process's limit lowered while walkers on threads hold descriptors
// above it, as a supervisor lowers a running job's: no descriptor is to be
// had until those below the new limit close, so the walkers go on one at a
// time, and the one alone may have to try again more than once; wherever
// one thread counts the tree, the threads count it too.
TEST(PosixWalkLimits, LimitLoweredUnderThreadsNeverFailsWhereOneThreadCounts) {
  ScratchDirectory scratch;
  const fs::path root = scratch.Path() / "t";
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 6; ++b) {
      for (int c = 0; c < 4; ++c) {
        const fs::path dir = root / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) /
                             ("c" + std::to_string(c));
        fs::create_directories(dir);
        std::ofstream(dir / "f") << std::string(static_cast<std::size_t>(a + b + c), 'x');
      }
      std::ofstream(root / ("a" + std::to_string(a)) / ("g" + std::to_string(b))) << "yy";
    }
  }
  std::unique_ptr<Platform> platform = SystemPlatform();
  TUsageRecord expected;
  MeasurePath(*platform, root.string(), expected);
  LoweredLimitRuns runs;
  runs.Threads = {1u, 4u, 16u};
  ExpectCountedWhereverTheLimitIsLowered(root.string(), expected, runs);
}

// The measured path a link, re-pointed to another tree of the same names
// while the limit is lowered under threads, as a deployment switches
// `current`: the walkers give back what they hold and find it again from
// the top they hold, never by the path, so they count the tree the link led
// to when the walk began, as one thread does.
TEST(PosixWalkLimits, LinkRepointedWhileTheLimitIsLoweredCountsTheTreeItLedTo) {
  ScratchDirectory scratch;
  for (const char* tree : {"a", "b"}) {
    for (int d = 0; d < 6; ++d) {
      for (int e = 0; e < 6; ++e) {
        const fs::path dir =
            scratch.Path() / tree / ("d" + std::to_string(d)) / ("e" + std::to_string(e));
        fs::create_directories(dir);
        std::ofstream(dir / "f") << std::string(tree[0] == 'a' ? 1000 : 1, 'x');
      }
    }
  }
  const fs::path current = scratch.Path() / "current";
  const fs::path next = scratch.Path() / "current.new";
  std::unique_ptr<Platform> platform = SystemPlatform();
  TUsageRecord expected;
  MeasurePath(*platform, (scratch.Path() / "a").string(), expected);
  LoweredLimitRuns runs;
  runs.Threads = {4u, 16u};
  runs.Rounds = 4;
  runs.FirstOpen = 10;
  runs.OpenStep = 8;
  runs.BeforeEach = [&current] {
    fs::remove(current);
    fs::create_directory_symlink("a", current);
  };
  runs.AfterLowering = [&current, &next] {
    fs::create_directory_symlink("b", next);
    fs::rename(next, current);
  };
  ExpectCountedWhereverTheLimitIsLowered(current.string(), expected, runs);
}

TEST(PosixMountTable, FileSystemTypeOfADevice) {
  const std::string table = "22 1 0:21 / /proc rw,nosuid,nodev - proc proc rw\n"
                            "36 22 98:0 /mnt1 /mnt2 rw master:1 shared:7 - ext3 /dev/root rw\n"
                            "40 28 0:45 / /tmp/a\\040-\\040b rw - tmpfs tmpfs rw\n"
                            "41 28 0:220 / /x rw\n"
                            "48 28 0:4 net:[4026531833] /run/netns/n rw - nsfs nsfs rw";
  const struct {
    const char* Device;
    const char* Type;
  } cases[] = {
      {"0:21", "proc"},  // the first line
      {"98:0", "ext3"},  // optional fields before the separator
      {"0:45", "tmpfs"}, // blanks and a dash in the mount point, escaped
      {"0:4", "nsfs"},   // the last line, with no line end
      {"0:2", ""},       // a prefix of listed devices is none of them
      {"0:220", ""},     // a line cut short, without the separator
      {"8:1", ""},       // not listed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Device);
    EXPECT_EQ(FileSystemTypeOf(table, c.Device), c.Type);
  }
  EXPECT_EQ(FileSystemTypeOf("", "0:21"), "");
}

} // namespace
} // namespace tally
