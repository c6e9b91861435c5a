// posix_test.cpp: the POSIX platform's walk on real directories, where the
// fake volume cannot stand in: levels that give their descriptors up past the
// budget, and the way back to them through "..", also when the tree is moved
// while the walk is below it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "measure/measure_path.h"
#include "platform/platform.h"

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

// The system platform, made while the soft limit of descriptors is `soft`:
// its walks then hold at most half of that, whatever the limit is later.
std::unique_ptr<Platform> PlatformMadeUnderLimit(rlim_t soft) {
  rlimit saved{};
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = soft;
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  char program[] = "tally";
  char* argv[] = {program, nullptr};
  std::unique_ptr<Platform> platform = CreateSystemPlatform(1, argv);
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  return platform;
}

// Passes every call on to the system platform, notes the most descriptors
// open during a walk, and runs `AfterOpening` once the listing of the
// directory `Trigger` has opened.
class Watcher final : public Platform {
public:
  explicit Watcher(std::unique_ptr<Platform> system) : system_(std::move(system)) {}

  std::string Trigger;
  std::function<void()> AfterOpening;
  int MostDescriptors = 0;

  const PlatformConventions& Conventions() const override { return system_->Conventions(); }
  std::string FullPathName(const std::string& path) override { return system_->FullPathName(path); }
  bool QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                           std::uint32_t* sectorsPerCluster) override {
    return system_->QueryAllocationUnit(volume, bytesPerSector, sectorsPerCluster);
  }
  bool FindPlainFile(const std::string& path, std::int64_t* size) override {
    return system_->FindPlainFile(path, size);
  }
  bool IsExistingDirectory(const std::string& path) override {
    return system_->IsExistingDirectory(path);
  }
  ListingHandle OpenListing(const std::string& directoryPath, ListingHandle parent,
                            std::string_view name) override {
    const ListingHandle listing = system_->OpenListing(directoryPath, parent, name);
    Note();
    if (directoryPath == Trigger && AfterOpening) {
      AfterOpening();
      AfterOpening = nullptr;
    }
    return listing;
  }
  bool NextEntry(ListingHandle listing, DirectoryEntry* entry) override {
    const bool delivered = system_->NextEntry(listing, entry);
    Note();
    return delivered;
  }
  bool IdentifyListing(ListingHandle listing, DirectoryId* id) override {
    return system_->IdentifyListing(listing, id);
  }
  void CloseListing(ListingHandle listing) override { system_->CloseListing(listing); }
  int OpenInput(const std::string& name) override { return system_->OpenInput(name); }
  std::size_t ReadInput(int input, char* buffer, std::size_t capacity) override {
    return system_->ReadInput(input, buffer, capacity);
  }
  void CloseInput(int input) override { system_->CloseInput(input); }
  std::string RawCommandLine() override { return system_->RawCommandLine(); }
  void WriteLine(std::string_view text) override { system_->WriteLine(text); }

private:
  void Note() { MostDescriptors = std::max(MostDescriptors, OpenDescriptors()); }

  std::unique_ptr<Platform> system_;
};

// A chain of kLevels directories, root/c0/c1/..., each holding its next
// directory and kFiles files of sizes unique in the whole chain.
class PosixWalkTest : public ::testing::Test {
protected:
  static constexpr int kLevels = 12;
  static constexpr int kFiles = 20;
  static constexpr rlim_t kSoftLimit = 8; // a budget of 4 descriptors

  PosixWalkTest() {
    root_ = scratch_.Path() / "root";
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
  Watcher watcher(PlatformMadeUnderLimit(kSoftLimit));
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
    EXPECT_LE(watcher.MostDescriptors - before, static_cast<int>(kSoftLimit / 2));
    EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
  }
}

TEST_F(PosixWalkTest, MovedWhileTheWalkIsBelowItWhatTheLevelsAboveHadLeftAddsNothing) {
  // When the walk reaches the leaf, levels 0 to 7 have given their
  // descriptors up; level 4 is then moved out of the tree, into a directory
  // that holds files of the same names as level 3. Levels 4 to 11 move with
  // it and still lead back to one another; level 3 is no longer the parent
  // of level 4, so the way back to it ends there, and none of those
  // look-alike files may count.
  constexpr int kMoved = 4;
  if (!SomeLevelHasFilesLeft(kMoved))
    GTEST_SKIP() << "every listing here delivers its subdirectory last";
  std::int32_t count = 0;
  std::int64_t total = 0;
  for (int i = 0; i < kLevels; ++i) {
    const std::vector<int> taken = FilesBeforeDescent(i);
    for (int j = 0; j < kFiles; ++j) {
      if (i >= kMoved || std::find(taken.begin(), taken.end(), j) != taken.end()) {
        ++count;
        total += static_cast<std::int64_t>(Size(i, j));
      }
    }
  }

  Watcher watcher(PlatformMadeUnderLimit(kSoftLimit));
  watcher.Trigger = WalkPath(kLevels - 1);
  bool moved = false;
  const fs::path decoy = scratch_.Path() / "decoy";
  fs::create_directory(decoy);
  for (int j = 0; j < kFiles; ++j)
    std::ofstream(decoy / ("f" + std::to_string(j))) << std::string(1000, 'x');
  watcher.AfterOpening = [&] {
    fs::rename(levels_[kMoved], decoy / "moved");
    moved = true;
  };
  TUsageRecord record;
  MeasurePath(watcher, root_.string(), record);
  ASSERT_TRUE(moved) << "the walk never reached the leaf";
  EXPECT_EQ(record.FileCount, count);
  EXPECT_EQ(record.TotalBytes, total);
}

TEST(PosixWalkLimits, TwoFreeDescriptorsWalkAnyDepth) {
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

  // A new descriptor takes the lowest free number: below a soft limit just
  // above the second lowest, two are left to the walk.
  const int first = dup(0);
  const int second = dup(0);
  ASSERT_GE(first, 0);
  ASSERT_GT(second, first);
  close(first);
  close(second);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit two = saved;
  two.rlim_cur = static_cast<rlim_t>(second + 1);
  std::unique_ptr<Platform> platform = PlatformMadeUnderLimit(saved.rlim_cur);
  TUsageRecord record;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &two), 0);
  MeasurePath(*platform, root.string(), record);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(record.FileCount, kTopFiles + 1);
  EXPECT_EQ(record.TotalBytes, kTopFiles * (kTopFiles - 1) / 2 + 3);
}

} // namespace
} // namespace tally
