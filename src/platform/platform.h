// platform.h: the one seam between tally's logic and the operating system.
//
// measure/ and driver/ reach the file system, the command line and standard
// output only through `Platform`. There are three implementations: windows/win32.cpp,
// posix/posix.cpp (one of them is linked into the program) and the in-memory fake
// volume of the unit tests. No operating-system type appears here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tally {

// Set for each lead byte of a double-byte ANSI code page; all false elsewhere.
using LeadByteTable = std::array<bool, 256>;

// How the bytes of the paths that the program names stand for characters.
enum class PathText : std::uint8_t {
  // The system's own form: bytes of the ANSI code page on Windows, bytes as
  // they are on POSIX. Arguments and the lines of most response files.
  CodePage,
  // UTF-8, which holds every name: the lines of a response file that begins
  // with a byte-order mark. A lone surrogate, which a Windows name may hold,
  // is encoded as UTF-8 encodes any other code point.
  Utf8,
};

// What differs between the platforms in how paths, arguments and lines look.
// Read once at start-up; only Platform::SetPathText changes LeadBytes.
struct PlatformConventions {
  char Separator = '\\';
  // True: the volume of a path is named by the drive part of its full form
  // (letter and colon, or UNC server and share). False: by the path itself.
  bool HasDriveParts = true;
  // True: `RawCommandLine` is the whole command line and argument 1 must be
  // cut out of it. False: it already is argument 1, verbatim.
  bool SplitCommandLine = true;
  // True: a lone LF ends a response-file line too, not only CR and CR LF.
  // Both systems set it: POSIX lists are written so, and no Windows name
  // can hold an LF, so there it takes nothing away.
  bool LineFeedEndsLine = true;
  // True: a name may hold a lone surrogate (Windows names are any UTF-16
  // units). False: a UTF-16 line that holds one cannot become a name.
  bool LoneSurrogatesInNames = true;
  // The lead bytes of the paths that the platform is given now: those of
  // the ANSI code page, and none while they are UTF-8.
  LeadByteTable LeadBytes{};
  char DigitGroupSeparator = ',';
  // Bytes asked for per read of a response file.
  std::size_t ResponseReadSize = 128;
  // The TALLY_THREADS environment variable, unread: empty when it is unset
  // or empty, both of which mean "as many threads as are useful".
  std::string ThreadsSetting;
  // The TALLY_PROGRESS environment variable, unread: empty when unset.
  std::string ProgressSetting;
};

enum class EntryKind : std::uint8_t { File, Directory };

// One entry of a directory listing. `Name` points into the listing's own
// buffer and stays valid only until the next call on that listing. On
// Windows it is the name in UTF-8, not in the ANSI code page of paths.
struct DirectoryEntry {
  std::string_view Name;
  EntryKind Kind = EntryKind::File;
  std::int64_t Size = 0; // files only: the whole 64-bit size
  // Set when entering this directory could lead back to one of its own
  // ancestors (a link, junction or mount point the platform cannot rule
  // out); the walk then compares directory identities.
  bool MayLoop = false;
  // Set when the entry's work was a step of shared work (SharedWork),
  // which the walk counted for its rate as it was taken: the walk counts
  // the entry there, not again as it is delivered.
  bool StepCounted = false;
  // Set when the listing holds its next entry already and delivering it
  // asks the system nothing (it is read, and needs no stat): a walker may
  // keep what it hands over until then and hand it over with the next.
  bool NextAtHand = false;
};

// Identity of a directory object: equal values name the same directory.
struct DirectoryId {
  std::uint64_t Volume = 0;
  std::uint64_t Object = 0;
  friend bool operator==(const DirectoryId& a, const DirectoryId& b) {
    return a.Volume == b.Volume && a.Object == b.Object;
  }
};

// The volume that holds a path, as a path test finds it with its answer:
// equal known values name the same volume. Unknown where the platform names
// volumes by the drive part of a path instead (Windows).
struct VolumeId {
  std::uint64_t Device = 0;
  bool Known = false;
};

using ListingHandle = int;
constexpr ListingHandle kNoListing = -1;

// A listing taken off one stack and not yet given to another: how one thread
// hands a subdirectory to another, opened or (ListingStack::DetachUnopened)
// as a name below its parent. Only the platform that made it reads it;
// dropping it closes what it holds.
class DetachedListing {
public:
  virtual ~DetachedListing() = default;
  // Closes the system resource it holds while it waits to be taken (its own
  // or its share of its parent's), keeping the way to find it again by
  // name, as the stack that adopts it does; false when it holds none or has
  // no such way.
  virtual bool GiveBack() { return false; }
};

// A piece of one walker's work that other walkers may do some of while its
// owner does the rest, such as the stats of one read of a long listing.
class SharedWork {
public:
  virtual ~SharedWork() = default;
  // Does a few more of its steps and returns how many (each an entry it
  // finished); 0 when none was left to take. Called on any thread, by
  // several at once; never throws.
  virtual std::size_t DoSome() = 0;
};

// The other walkers of a walk, as a ListingStack sees them: idle ones that
// can take some of its work. The walk implements it.
class WorkHelpers {
public:
  virtual ~WorkHelpers() = default;
  // Cheap: true when some walker is idle now and could help.
  virtual bool HaveIdle() = 0;
  // From now until Withdraw returns, other walkers may call work.DoSome().
  virtual void Offer(SharedWork& work) = 0;
  // Takes `work` back; returns once no other walker is inside it, so that
  // whatever they did is seen by the caller.
  virtual void Withdraw(SharedWork& work) = 0;
  // Counts `steps` of offered work that its owner took itself, for the
  // walk's rate, as they are taken (the helpers' steps are counted where
  // they take them).
  virtual void CountSteps(std::size_t steps) = 0;
};

// What a stack asks of the walk it serves when descriptors run out: the walk
// makes room across all its walkers before any of them gives the run up.
class ListingRoom {
public:
  virtual ~ListingRoom() = default;
  // Called when the system has no descriptor to give and the stack has none
  // of its own left to give up. Returns true once another part of the walk
  // may have closed one (the stack then tries again), false when none can,
  // as every other walker waits too (the stack then ends the walk).
  // `canGiveBack`: the stack waits where it can give back all it holds
  // (ListingStack::GiveBack); the walk has it do so, rather than end, while
  // others that wait need what it holds.
  virtual bool WaitForRoom(bool canGiveBack) = 0;
};

// One walker's open listings. They form a stack: each new one is opened
// while its parent is open, and they are closed in the reverse order of
// opening. A stack is used by one thread at a time; different stacks may be
// used at once by different threads, and a stack may move between threads
// (through a lock that orders the moves). Failures are answers here
// ("nothing there"), except running out of what every walk needs at all,
// which throws a RunError (errors.h).
class ListingStack {
public:
  virtual ~ListingStack() = default;

  // Opens a listing. For the top of a walk `parent` is kNoListing and
  // `directoryPath` names the directory, ending with the separator. Below it
  // `parent` is the deepest open listing, which has just delivered the
  // directory `name` (a view into its own buffer), and `directoryPath` is
  // unused. Returns kNoListing when the directory cannot be listed.
  virtual ListingHandle OpenListing(const std::string& directoryPath, ListingHandle parent,
                                    std::string_view name) = 0;

  // Delivers the next entry; false at the end or when the listing fails.
  virtual bool NextEntry(ListingHandle listing, DirectoryEntry* entry) = 0;

  // The identity of the directory that `listing` lists; false if unknown.
  virtual bool IdentifyListing(ListingHandle listing, DirectoryId* id) = 0;

  virtual void CloseListing(ListingHandle listing) = 0;

  // Takes `listing`, the deepest open one, which has delivered nothing yet,
  // off this stack for another stack to adopt.
  virtual std::unique_ptr<DetachedListing> Detach(ListingHandle listing) = 0;

  // The subdirectory `name` (a view into its buffer) that `parent`, the
  // deepest open listing, has just delivered, for another stack to open as
  // it adopts it: the opens of one directory's subdirectories then wait in
  // the system on the walkers that take them. Its parent stays reachable
  // for it (a system resource shared by the names below one parent, or the
  // way to find it again by name), so the parent may close meanwhile. Null
  // where the platform cannot hand one over now (then the caller opens it).
  virtual std::unique_ptr<DetachedListing> DetachUnopened(ListingHandle /*parent*/,
                                                          std::string_view /*name*/) {
    return nullptr;
  }

  // Makes `detached` the top of this stack, which has no listing open. One
  // detached unopened is opened now, relative to its parent and checked as
  // OpenListing checks a subdirectory: kNoListing when it cannot be listed
  // (gone, renamed, no longer a directory).
  virtual ListingHandle Adopt(std::unique_ptr<DetachedListing> detached) = 0;

  // From the next open on, hold no more than `mostOpen` (at least 2) system
  // resources (descriptors) for the open listings, whatever the depth.
  virtual void LimitOpenListings(std::size_t mostOpen) = 0;

  // Lets the stack offer some of its work (null: none) to the walk's other
  // walkers while they are idle. A platform whose listings deliver all an
  // entry needs has nothing to share and ignores it.
  virtual void ShareWorkWith(WorkHelpers* /*helpers*/) {}

  // Where to ask for room when descriptors run out (null: nowhere, as in
  // the one-thread walk). A platform without such a limit ignores it.
  virtual void AskForRoomOf(ListingRoom* /*room*/) {}

  // Gives back every system resource the open listings hold, keeping what
  // finds them again (by name, from the top of the walk, which the platform
  // holds for the whole walk of it where it finds levels through a
  // descriptor, and never gives back): the listings go on
  // where they were once the stack is used again, or end where what they
  // list has moved. Only while the stack waits for room where it can give
  // back, by its own thread or, in a schedule, by the thread that runs it.
  // False when it held nothing.
  virtual bool GiveBack() { return false; }
};

// What the walk reads every few milliseconds to tell walkers that wait in
// the system (for a disk or a server) from walkers that wait for a
// processor that other programs keep busy. Microseconds; but for the
// calling thread's, each only grows from one read to the next. A figure
// that the system does not give is 0.
struct ProcessorTimes {
  // On processors, all threads of this process together.
  std::uint64_t Process = 0;
  // The calling thread since it last read them (at its first read, its
  // life so far): on a processor, and ready to run but waiting for one
  // (Linux). So each walker that reads them in turn tells how it fared
  // since its own last look. Both 0, with `ThreadTold` false, where the
  // system does not tell.
  std::uint64_t ThreadRan = 0;
  std::uint64_t ThreadWaited = 0;
  bool ThreadTold = false;
  // The monotonic clock's time over the same span (at a thread's first
  // read, since the process began: a walker that starts later reads once
  // as it starts), so that what is neither of the two above is the time
  // the thread slept, in the system or for a lock. 0 where not told.
  std::uint64_t ThreadPassed = 0;
  // The whole machine, summed over its processors: the time they stood
  // idle, and all of their time (Windows).
  std::uint64_t MachineIdle = 0;
  std::uint64_t MachineTime = 0;
};

// The process's view of the system. Its calls are made by the driver's
// thread only, but for the two clocks; a parallel walk runs its other
// threads on ListingStacks.
class Platform {
public:
  virtual ~Platform() = default;

  virtual const PlatformConventions& Conventions() const = 0;

  // The text form of every path given to this platform from now on, and of
  // FullPathName's answers; the top of a listing stack made later is taken
  // in it too. PathText::CodePage until it is set.
  virtual void SetPathText(PathText text) = 0;

  // --- File system. Failures are answers here ("nothing there"), never
  // errors, but where the system cannot be looked at as it is at all (a
  // WOW64 redirector that does not turn off): that throws a RunError.

  // The full form of `path` as the system resolves it against the current
  // directory, however long; empty when the expansion fails.
  virtual std::string FullPathName(const std::string& path) = 0;

  // The allocation unit of the volume named by `volume` as the two factors
  // the system reports. False when the query fails.
  virtual bool QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                                   std::uint32_t* sectorsPerCluster) = 0;

  // True when the first entry that `path` finds is not a directory; `size`
  // then receives that entry's size, and `volume` the volume it lies on
  // where the answer tells it.
  virtual bool FindPlainFile(const std::string& path, std::int64_t* size, VolumeId* volume) = 0;

  // True when `name`, the list of `@name`, is there to be read: as
  // FindPlainFile finds it, and on Windows a device too, so that `@CON`
  // reads the console (FindPlainFile finds no file in a device).
  virtual bool FindResponseFile(const std::string& name) {
    std::int64_t size = 0;
    VolumeId volume;
    return FindPlainFile(name, &size, &volume);
  }

  // True when the attributes of `path` can be read and mark a directory;
  // `volume` then receives the directory's volume where the answer tells it.
  virtual bool IsExistingDirectory(const std::string& path, VolumeId* volume) = 0;

  // A new, empty stack of listings holding at most `mostOpen` system
  // resources (see ListingStack::LimitOpenListings).
  virtual std::unique_ptr<ListingStack> NewListingStack(std::size_t mostOpen) = 0;

  // The most system resources that all the stacks of one walk may hold
  // together, counted at the first walk, less those that the platform
  // holds now for the tops of walks.
  virtual std::size_t ListingBudget() = 0;

  // How many processors this process may run on (its affinity, lowered by
  // a CPU quota where the system has one); at least 1. Asked only when a
  // walk is large enough to share, so small runs never pay for it.
  virtual unsigned UsableProcessors() = 0;

  // --- Clocks, read by the walk on any of its threads to decide when to
  // start threads and whether more of them pay.

  // Microseconds on a clock that never goes back.
  virtual std::uint64_t MonotonicMicroseconds() = 0;
  // Microseconds on a clock cheap enough to read at every entry of a walk:
  // it may lag the monotonic one by some milliseconds and may wrap, so two
  // readings are compared by their difference only.
  virtual std::uint64_t CoarseMicroseconds() { return MonotonicMicroseconds(); }
  // The processor times so far. Cheap: a system call or two.
  virtual ProcessorTimes ReadProcessorTimes() = 0;

  // --- Response files. Failures throw IoError (errors.h).

  // Opens an existing file for reading, shared with readers only.
  virtual int OpenInput(const std::string& name) = 0;
  // Reads up to `capacity` bytes; 0 at the end of the file.
  virtual std::size_t ReadInput(int input, char* buffer, std::size_t capacity) = 0;
  virtual void CloseInput(int input) = 0;

  // --- Process.

  // Argument 1 (see PlatformConventions::SplitCommandLine).
  virtual std::string RawCommandLine() = 0;

  // Writes `text` and the platform's line end to standard output, bytes
  // unchanged. Throws IoError when the bytes cannot be written.
  virtual void WriteLine(std::string_view text) = 0;

  // --- The status line on standard error, for a person at a terminal. The
  // calls are made by one thread at a time, any thread; they never throw,
  // and a failed write is left unseen. A platform without a terminal (the
  // tests' wrappers of another) keeps the first answer.

  // The width in columns of the terminal that standard error is, asked
  // once; 0 when it is none (a file, a pipe, a device, closed).
  virtual std::size_t StatusTerminalWidth() { return 0; }
  // Asked before each redraw, once StatusTerminalWidth found a terminal: its
  // width now, as it may have been resized, or 0 while the run is not the
  // terminal's foreground job (started with `&` or sent to the background),
  // where a line drawn would land amid what the person types.
  virtual std::size_t StatusColumnsNow() { return StatusTerminalWidth(); }
  // Puts `text` (narrower than the width) in place of the status line shown,
  // if any, the cursor after it. From the first call until EraseStatus or
  // ForgetStatus, a signal that ends the process (an interrupt, a
  // termination, a hang-up) leaves the line whole, on a line of its own.
  virtual void ShowStatus(std::string_view /*text*/) {}
  // Removes the status line, the cursor back where the line began.
  virtual void EraseStatus() {}
  // As EraseStatus, but writes nothing: the line was left behind when the
  // run went to the background, and the terminal is another job's now.
  virtual void ForgetStatus() {}
};

// The platform that the program runs on, set up from main's arguments.
std::unique_ptr<Platform> CreateSystemPlatform(int argc, char** argv);

} // namespace tally
