// fake.h: an in-memory volume behind the platform seam, for the unit tests.
//
// It holds files, directories and directory links under absolute paths in
// either path style, answers every seam call from them, records what it was
// asked, and fails any chosen call on demand. In the Windows style it plays
// the system as windows/win32.cpp meets it: a path the program is given is taken as
// the system takes it (expanded and normalised while it is short, in
// extended-length form past MAX_PATH, with windows/paths.h's rules), and a
// listing below the top is opened by its parent's path and the exact name of
// the entry that the parent delivered last. Paths in UTF-8 (SetPathText)
// reach every name, those outside the code page too; bytes that are not
// UTF-8 name nothing, as windows/paths.h's WideFromUtf8 rules them out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/threads.h"

namespace tally {

class FakeSharedStats;

class FakePlatform final : public Platform {
public:
  enum class Style { Windows, Posix };
  enum class Call {
    FullPathName,
    QueryAllocationUnit,
    FindPlainFile,
    IsExistingDirectory,
    OpenListing,
    NextEntry,
    StatEntry, // POSIX style: the stat of a file entry, by the entry's own path
    IdentifyListing,
    OpenInput,
    ReadInput,
    CloseInput,
    WriteLine,
    Count
  };

  explicit FakePlatform(Style style = Style::Windows);

  // --- Building the volume. Parents are created as needed. Windows roots
  // are "C:" or "\\server\share"; the POSIX root is "/".
  void AddFile(const std::string& path, std::int64_t size);
  void AddDirectory(const std::string& path);
  // A link (junction, symlink) at `path` that leads to the directory `target`.
  void AddDirectoryLink(const std::string& path, const std::string& target);
  // Windows style: the name of the entry at `path` holds characters that the
  // ANSI code page lacks. No path in code-page bytes can name it or
  // anything below it; a UTF-8 path can, and listings deliver it under its
  // own name (the fake's names are UTF-8).
  void MarkOutsideCodePage(const std::string& path);
  // A file whose contents the response-file reader can read.
  void AddInputFile(const std::string& path, const std::string& contents);
  // The answer of the volume query for exactly this volume string.
  void SetAllocationUnit(const std::string& volume, std::uint32_t bytesPerSector,
                         std::uint32_t sectorsPerCluster);
  // Relative paths are taken against this directory.
  void SetCurrentDirectory(const std::string& path) { currentDirectory_ = path; }
  void SetCommandLine(const std::string& raw) { commandLine_ = raw; }
  // Paths longer than this fail like names the system rejects (0: no limit).
  // In the Windows style the system also holds every path that is not in
  // extended-length form to MAX_PATH, as Windows does.
  void SetPathLimit(std::size_t limit) { pathLimit_ = limit; }
  PlatformConventions& MutableConventions() { return conventions_; }
  void SetListingBudget(std::size_t budget) { listingBudget_ = budget; }
  // The most listings open at once on all stacks together, as a process's
  // descriptor limit bounds them (0: no limit). An open past it asks the
  // walk for room and, where none is made, ends the walk with IoError 24,
  // as the POSIX platform does when every level of its stack is needed.
  void SetOpenListingLimit(std::size_t limit) { openListingLimit_ = limit; }
  // From the `opens`th try to open a listing on (1 for the first, counted
  // over all stacks, each try again after room was made too, before any
  // fault), the limit is `limit` (0: none), as a supervisor lowers (or
  // raises) the descriptor limit of a running process.
  void ChangeOpenListingLimitAt(int opens, std::size_t limit) {
    limitChanges_.emplace_back(opens, limit);
  }
  // From now on each listing takes the lowest descriptor number free, and
  // the limit bounds the numbers, not the count, as a POSIX process's
  // descriptor limit does: one lowered below numbers in use makes no room
  // until a listing below it closes.
  void NumberListingsAsDescriptors() { numbered_ = true; }
  // From now on stacks give up and find again their listings one by one,
  // as the POSIX stack does its levels: one holds at most its share (the
  // walk's LimitOpenListings), giving up the shallowest but the parent of
  // the next open, and gives one up before it waits for room; a listing
  // given up or given back is found again only when the walk comes back to
  // it with records left (its next entry, a child's open, the way back from
  // a child that closes), each taking a descriptor under the limit, two for
  // one found by name below another that holds none. (At first a stack
  // holds all its listings and takes back what it gave all at once.)
  // While it finds one again it waits for room as the POSIX stack's opens
  // do, as able to give back even where it holds nothing; with
  // `emptyCannotGiveBack`, as unable where it holds nothing.
  void FindListingsAgainOneByOne(bool emptyCannotGiveBack = false) {
    oneByOne_ = true;
    emptyCannotGiveBack_ = emptyCannotGiveBack;
  }
  // Past this many stacks (0: no limit) making one fails with bad_alloc,
  // as it does when memory runs out.
  void SetMostStacks(int most) { mostStacks_ = most; }
  void SetUsableProcessors(unsigned processors) { usableProcessors_ = processors; }
  // Entries tell whether the next one is at hand (NextAtHand), as a POSIX
  // read's do, so that walkers hand runs of subdirectories over at once.
  // Off unless set: a schedule's step costs the same whatever it asks.
  void TellNextAtHand() { tellsNextAtHand_ = true; }
  // The records one batch of shared stats holds (POSIX style): 8 unless
  // set, so that small trees share; a POSIX read's batch holds thousands.
  void SetSharedBatch(std::size_t records) { batchRecords_ = records; }
  // The clocks the walk reads: they stand still but where a test moves them.
  void AdvanceClock(std::uint64_t microseconds) { clock_ += microseconds; }
  void AdvanceProcessorTime(std::uint64_t microseconds) { processorTime_ += microseconds; }
  // How the walkers fared (as Linux tells: each read hands what was
  // advanced since the last one to the walker that reads) and how idle the
  // machine stood (as Windows tells); untold until a test moves them, as
  // where the system tells neither.
  // `passed`: the span they fell in, 0 where the system does not tell it.
  void AdvanceThread(std::uint64_t ran, std::uint64_t waited, std::uint64_t passed = 0) {
    threadRan_ += ran;
    threadWaited_ += waited;
    threadPassed_ += passed;
    threadTold_ = true;
  }
  void AdvanceMachine(std::uint64_t idle, std::uint64_t time) {
    machineIdle_ += idle;
    machineTime_ += time;
  }
  // Called at the start of every OpenListing with the path it opens (before
  // any fault), so that a test can change the volume at a chosen point of a
  // walk, as another process would.
  void OnOpenListing(std::function<void(const std::string& path)> hook) {
    onOpenListing_ = std::move(hook);
  }
  // Called at the start of every stat of an entry (POSIX style) with the
  // entry's path, on whichever walker takes it.
  void OnStatEntry(std::function<void(const std::string& path)> hook) {
    onStatEntry_ = std::move(hook);
  }
  // Moves the entry at `from` (and all below it) to `to`, keeping its
  // identity, as a rename does; `to`'s parent must exist.
  void MoveEntry(const std::string& from, const std::string& to);

  // --- The status terminal. Standard error is a terminal `width` columns
  // wide (0, as at first: no terminal).
  // The width may change at any time, as a resized terminal's does; so may
  // whether the run is the terminal's foreground job (at first it is).
  void SetStatusTerminal(std::size_t width) { statusWidth_ = width; }
  void SetForeground(bool foreground) { foreground_ = foreground; }
  // What reached the terminal, in order, each with the clock when it came:
  // "status <text>" for a status line shown, "erase" for its erasing,
  // "forget" for a line left behind in the background and "out <line>" for
  // a line written to standard output.
  struct TerminalEvent {
    std::uint64_t At;
    std::string What;
  };
  const std::vector<TerminalEvent>& Terminal() const { return terminal_; }
  // The same, safe to call while a status thread draws.
  std::vector<TerminalEvent> TerminalNow() {
    Locked held(terminalLock_);
    return terminal_;
  }
  int StatusWidthAsked() const { return statusWidthAsked_; }

  // --- Faults. `path` empty matches every call of that kind; otherwise the
  // path (or, for NextEntry and IdentifyListing, the listed directory's path)
  // must be equal. FailCalls fails every match; FailNthCall only the nth.
  void FailCalls(Call call, const std::string& path = std::string());
  void FailNthCall(Call call, int n, const std::string& path = std::string());

  // --- What happened.
  int CallCount(Call call) const { return callCounts_[static_cast<int>(call)]; }
  const std::vector<std::string>& VolumeQueries() const { return volumeQueries_; }
  // Each call that a fault failed: its kind, its path and which call of
  // that kind on that path it was (1 for the first), so that a test can
  // fail the same call again in another order of the walk.
  struct FailedCall {
    Call Kind;
    std::string Path;
    int OnPath;
  };
  const std::vector<FailedCall>& Failed() const { return failed_; }
  // Listings open now on all stacks together, and the most at any time.
  int OpenListingCount() const { return static_cast<int>(listings_.size()); }
  int MostOpenListings() const { return mostOpenListings_; }
  // Stacks made so far, and the listings handed from one stack to another
  // (opened or unopened).
  int StacksMade() const { return stacksMade_; }
  // The most listings each stack was made to hold, in the order made.
  const std::vector<std::size_t>& StackShares() const { return stackShares_; }
  int ListingsHandedOver() const { return handedOver_; }
  // Subdirectories handed over unopened: the paths of those that another
  // stack than the one that listed them opened (or tried to, where they
  // were gone by then), the most that waited to be opened at once, and how
  // many gave their share of the parent's descriptor back while they waited.
  const std::vector<std::string>& OpenedByOtherStacks() const { return openedByOthers_; }
  int MostNamesWaiting() const { return mostNamesWaiting_; }
  int NamesGivenBack() const { return namesGivenBack_; }
  // Times a stack gave back all its listings for want of room.
  int StacksGivenBack() const { return givenBack_; }
  // Listings given back and found again, each from the top its walk holds.
  int ListingsFoundAgain() const { return foundAgain_; }
  // Stats of entries that a walker took for another one's listing.
  int StatsTakenByHelpers() const { return statsByHelpers_; }
  // Windows style: the directory of every listing asked for, as the system
  // was asked for it.
  const std::vector<std::string>& SystemListingPaths() const { return systemListingPaths_; }
  const std::string& Output() const { return output_; }
  PathText CurrentPathText() const { return pathText_; }
  std::size_t BytesRead() const { return bytesRead_; }
  bool InputOpen() const { return inputOpen_; }

  // --- The seam.
  const PlatformConventions& Conventions() const override { return conventions_; }
  void SetPathText(PathText text) override;
  std::string FullPathName(const std::string& path) override;
  bool QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                           std::uint32_t* sectorsPerCluster) override;
  bool FindPlainFile(const std::string& path, std::int64_t* size, VolumeId* volume) override;
  bool IsExistingDirectory(const std::string& path, VolumeId* volume) override;
  std::unique_ptr<ListingStack> NewListingStack(std::size_t mostOpen) override;
  std::size_t ListingBudget() override { return listingBudget_; }
  unsigned UsableProcessors() override { return usableProcessors_; }
  std::uint64_t MonotonicMicroseconds() override { return clock_.load(); }
  ProcessorTimes ReadProcessorTimes() override {
    ProcessorTimes times;
    times.Process = processorTime_.load();
    times.ThreadRan = threadRan_.exchange(0);
    times.ThreadWaited = threadWaited_.exchange(0);
    times.ThreadTold = threadTold_.load();
    times.ThreadPassed = threadPassed_.exchange(0);
    times.MachineIdle = machineIdle_.load();
    times.MachineTime = machineTime_.load();
    return times;
  }
  int OpenInput(const std::string& name) override;
  std::size_t ReadInput(int input, char* buffer, std::size_t capacity) override;
  void CloseInput(int input) override;
  std::string RawCommandLine() override { return commandLine_; }
  void WriteLine(std::string_view text) override;
  std::size_t StatusTerminalWidth() override {
    ++statusWidthAsked_;
    return statusWidth_;
  }
  std::size_t StatusColumnsNow() override { return foreground_ ? statusWidth_.load() : 0; }
  void ShowStatus(std::string_view text) override { Record("status " + std::string(text)); }
  void EraseStatus() override { Record("erase"); }
  void ForgetStatus() override { Record("forget"); }

private:
  void Record(std::string what) {
    Locked held(terminalLock_);
    terminal_.push_back({clock_.load(), std::move(what)});
  }

  enum class NodeKind { File, Directory, Link };
  struct Node {
    NodeKind Kind = NodeKind::File;
    std::int64_t Size = 0;
    std::string Target;                // links
    std::vector<std::string> Children; // directories, in listing order
    std::uint64_t Id = 0;
    bool OutsideCodePage = false;
  };
  static constexpr std::size_t kNothing = static_cast<std::size_t>(-1);
  friend class FakeListingStack;
  friend class FakeDetachedListing;
  friend class FakeSharedStats;

  // The listings of every stack, by an id of their own; the stacks keep
  // their order. Calls from stacks hold lock_, as stacks may run at once.
  int OpenAt(const std::string& directoryPath, int parent, std::string_view name);
  bool NextOf(int listing, DirectoryEntry* entry);
  bool IdentifyOf(int listing, DirectoryId* id);
  void CloseAt(int listing);
  // POSIX style: reads the next records of `listing` into `batch` when they
  // ask for enough stats to share; false, with nothing read, otherwise.
  bool ReadForBatch(int listing, FakeSharedStats& batch);
  // The stat of the file `name` in the listing of `path` (the node `key`).
  bool StatOf(const std::string& path, const std::string& key, const std::string& name,
              std::int64_t* size);

  struct Listing {
    std::string Path;       // as the walk opened it
    std::string Key;        // the directory node listed
    std::string SystemPath; // Windows: in extended-length form, ending with '\'
    std::size_t Next = 0;   // 0 and 1 are "." and ".."
    // The child that was delivered last, if it is a directory or a link.
    std::size_t Delivered = kNothing;
    bool Ended = false;     // a batch read its end, or a failure
    std::size_t Number = 0; // its descriptor's, where numbered
  };
  // The directory of `listing`, given back, found again by its names below
  // the held top that `topKey` and `topPath` tell: it ends where that is no
  // longer the directory it was.
  void FindAgainBelow(const std::string& topKey, const std::string& topPath, Listing& listing);
  // Whether the record after the `index`th of `open` asks nothing more.
  bool NextAtHand(const Listing& open, std::size_t index) const;
  struct Fault {
    Call Kind;
    std::string Path;
    int Nth; // 0: every match
    int Seen = 0;
  };

  bool Fails(Call call, const std::string& path);
  // Under lock_: `listings` more may open now, within the limit.
  bool RoomForListings(std::size_t listings) const;
  // Under lock_: `listing` enters the volume's count.
  void Count(int id, Listing listing);
  // One more open of a listing: applies the limit changes it reaches.
  void CountOpenForLimit() {
    ++opensSeen_;
    for (const auto& [opens, limit] : limitChanges_) {
      if (opens == opensSeen_)
        openListingLimit_ = limit;
    }
  }
  std::string Absolute(const std::string& path) const;
  // The key of the entry at `path`, exactly as written: for building.
  std::string KeyOf(const std::string& path) const;
  // Windows: the full form of `path` as the system expands it.
  std::string FullForm(const std::string& path) const;
  // Windows: the key that the system reaches for `systemPath`.
  std::string SystemKey(const std::string& systemPath) const;
  // The key that a path the program names reaches; false when the system
  // refuses the path.
  bool NamedKey(const std::string& path, std::string* key) const;
  bool Refused(const std::string& systemPath) const;
  // True when `name` holds a wildcard, '*' or '?'.
  static bool HasWildcard(const std::string& name);
  // How a path was made: from bytes of the code page, which cannot hold
  // every name, or from UTF-8 or names that listings delivered, which can.
  enum class NamedBy { CodePage, Listing };
  // How the paths the program gives now are made.
  NamedBy NamedNow() const {
    return pathText_ == PathText::Utf8 ? NamedBy::Listing : NamedBy::CodePage;
  }
  // The node that `key` (a full path without a trailing separator) names,
  // links followed in every component (and in the last one when
  // `followLast`); nullptr when there is none, or when a path of code-page
  // bytes passes a name outside the code page.
  const Node* Resolve(const std::string& key, bool followLast, std::string* resolved = nullptr,
                      NamedBy namedBy = NamedBy::CodePage) const;
  // A subdirectory handed over unopened: `name` below the directory that
  // `parent` (a listing's state, kept by the name) lists, by its path, as
  // the system finds it now.
  int OpenBelow(const Listing& parent, std::string_view name);
  // A listing that stands for the descriptor that the names below
  // `listing` share (counted as open while any of them holds it), with
  // one user; -1 when the limit leaves no room for it.
  int ShareParent(int listing);
  void AddParentUser(int shared) { ++parentUsers_[shared]; }
  // One user less: the last closes it.
  void LeaveParent(int shared);
  bool OpenWindowsListing(Listing& listing, int parent, std::string_view name);
  // The open of the listing of `path`, the one part that differs between
  // the top and the levels below it given as `openWindows`.
  int OpenPath(std::string path, const std::string& key,
               const std::function<bool(Listing&)>& openWindows);
  bool OpenWindowsChild(Listing& listing, const Listing& above, std::string_view name);
  Node& Ensure(const std::string& key, NodeKind kind);
  bool IsRootKey(const std::string& key) const;
  bool TooLong(const std::string& path) const {
    return pathLimit_ != 0 && path.size() > pathLimit_;
  }

  Style style_;
  PlatformConventions conventions_;
  PathText pathText_ = PathText::CodePage;
  LeadByteTable codePageLeadBytes_{}; // while paths are UTF-8
  std::map<std::string, Node> nodes_;
  std::map<std::string, std::string> contents_;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> units_;
  std::map<int, Listing> listings_;
  int nextListing_ = 0;
  int stacksMade_ = 0;
  int handedOver_ = 0;
  std::vector<std::string> openedByOthers_;
  int namesWaiting_ = 0;
  int mostNamesWaiting_ = 0;
  int namesGivenBack_ = 0;
  std::map<int, int> parentUsers_; // the shared parents' users, by listing
  int givenBack_ = 0;
  int foundAgain_ = 0;
  std::size_t listingBudget_ = 1u << 20;
  std::size_t openListingLimit_ = 0;
  bool numbered_ = false;
  bool oneByOne_ = false; // FindListingsAgainOneByOne
  bool tellsNextAtHand_ = false;
  bool emptyCannotGiveBack_ = false;
  std::vector<bool> numberInUse_;
  std::vector<std::pair<int, std::size_t>> limitChanges_; // (opens, limit)
  int opensSeen_ = 0;
  std::vector<std::size_t> stackShares_;
  int mostStacks_ = 0;
  unsigned usableProcessors_ = 4;
  std::atomic<std::uint64_t> clock_{0};
  std::atomic<std::uint64_t> processorTime_{0};
  std::atomic<std::uint64_t> threadRan_{0};
  std::atomic<std::uint64_t> threadWaited_{0};
  std::atomic<bool> threadTold_{false};
  std::atomic<std::uint64_t> threadPassed_{0};
  std::atomic<std::uint64_t> machineIdle_{0};
  std::atomic<std::uint64_t> machineTime_{0};
  std::function<void(const std::string&)> onOpenListing_;
  std::function<void(const std::string&)> onStatEntry_;
  int statsByHelpers_ = 0;
  std::size_t batchRecords_ = 8;
  std::map<std::pair<int, std::string>, int> callsOnPath_;
  std::vector<FailedCall> failed_;
  WorkLock lock_;
  std::vector<Fault> faults_;
  std::vector<std::string> volumeQueries_;
  int callCounts_[static_cast<int>(Call::Count)] = {};
  int mostOpenListings_ = 0;
  std::vector<std::string> systemListingPaths_;
  std::uint64_t nextId_ = 1;
  std::string currentDirectory_;
  std::string commandLine_;
  std::size_t pathLimit_ = 0;
  std::string output_;
  std::atomic<std::size_t> statusWidth_{0};
  std::atomic<bool> foreground_{true};
  int statusWidthAsked_ = 0;
  WorkLock terminalLock_; // guards terminal_ where a status thread draws
  std::vector<TerminalEvent> terminal_;
  std::string inputContents_;
  std::size_t inputPosition_ = 0;
  std::size_t bytesRead_ = 0;
  bool inputOpen_ = false;
};

} // namespace tally
