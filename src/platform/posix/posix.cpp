// posix.cpp: the platform on Linux and other POSIX systems: the process
// (argument, output, response files, locale, descriptor limit) and the
// questions about single paths. The listings of a walk are
// PosixListingStacks (listing_stack.cpp), one per walker.
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/errors.h"
#include "platform/posix/listing_stack.h"
#include "platform/posix/processors.h"

namespace tally {
namespace {

[[noreturn]] void ThrowErrno(int code) {
  throw IoError(code, std::strerror(code));
}

char DigitGroupSeparatorFromLocale() {
  std::setlocale(LC_NUMERIC, "");
  const char* separator = std::localeconv()->thousands_sep;
  // Exactly one byte is used as it is; an empty or multi-byte separator
  // (the C locale's, or a narrow no-break space) gives the comma.
  return separator != nullptr && separator[0] != '\0' && separator[1] == '\0' ? separator[0] : ',';
}

// Raises the soft limit of open files to the hard one, as far as the system
// lets it, and returns it. Raised, a soft limit that a parent left low (or
// filled with descriptors it passed on) still leaves the walk what it needs.
rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  return limit.rlim_cur;
}

// The descriptors this process has open, where the system lists them
// (Linux's /proc/self/fd); false where it does not.
bool ListOpenDescriptors(rlim_t* open) {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr)
    return false;
  rlim_t listed = 0;
  while (const dirent* entry = readdir(listing))
    listed += entry->d_name[0] != '.' ? 1 : 0;
  closedir(listing);
  *open = listed > 0 ? listed - 1 : 0; // less the listing's own
  return true;
}

// The free descriptors below `limit`, found by asking after each one: on
// systems that list none, and where /proc is not mounted. One poll asks
// after a batch at once (a closed one shows as POLLNVAL): measured on 8,192
// descriptors, about 0.2 ms, where one fcntl a descriptor took 5 ms. The
// count stops at `enough`, so a limit in the millions costs no more than the
// descriptors open below the free ones found.
rlim_t ProbeFreeDescriptors(rlim_t limit, rlim_t enough) {
  constexpr int kBatch = 256;
  const rlim_t last = std::min<rlim_t>(limit, INT_MAX);
  pollfd batch[kBatch];
  rlim_t free = 0;
  for (rlim_t first = 0; first < last && free < enough; first += kBatch) {
    const int asked = static_cast<int>(std::min<rlim_t>(last - first, kBatch));
    for (int i = 0; i < asked; ++i)
      batch[i] = pollfd{static_cast<int>(first) + i, 0, 0};
    if (poll(batch, static_cast<nfds_t>(asked), 0) < 0)
      return free; // EINTR, ENOMEM: what is counted so far
    for (int i = 0; i < asked; ++i)
      free += (batch[i].revents & POLLNVAL) != 0 ? 1 : 0;
  }
  return free;
}

// The descriptor rule (the same words stand in README.md and in the manual
// page, docs/tally.1.in): at start-up tally raises its soft open-files limit
// to the hard one. Its first walk takes half of the descriptors still free
// then (the soft limit less those open, counted in /proc/self/fd or, where
// there is none, by asking the descriptors), at least 2 and at most 4,096, as
// the budget of every walk of the run. The walk's threads share the budget:
// each holds at most 256 directory descriptors, fewer as more threads walk,
// and the directories handed from one thread to another hold the rest. The
// threads hold the top of each tree they walk with one descriptor for the
// whole walk of it, counted in the budget, and find their directories again
// by name from it. A tree deeper than a thread's share counts in full all the
// same. When the system has no descriptor to give, the threads make room for
// each other (no more hand-overs, every thread down to the fewest it can walk
// with) before any of them gives up, and two free descriptors are enough for
// any depth (on threads, the top and one more, opened by its names from the
// top while they fit in 4,096 bytes; deeper, three): a process that cannot
// get even those ends with `tally: I/O error 24: Too many open files` and
// exit code 1.
//
// DescriptorBudget is that budget; RaiseDescriptorLimit the raise, the
// walkers' shares are in work_sharing.cpp and the 256 is walk.h's
// kMostListingsPerWalker. The half left free serves a response file and
// whatever the process may open later.
std::size_t DescriptorBudget(rlim_t limit) {
  constexpr rlim_t kMost = 4096;
  if (limit == 0 || limit == RLIM_INFINITY)
    return kMost;
  rlim_t open = 0;
  const rlim_t free = ListOpenDescriptors(&open) ? limit - std::min(open, limit)
                                                 : ProbeFreeDescriptors(limit, 2 * kMost);
  return static_cast<std::size_t>(std::clamp<rlim_t>(free / 2, 2, kMost));
}

std::uint64_t ClockMicroseconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0)
    return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// Whether a status line stands on the terminal now, for the handler of the
// signals that end a run, which may run on another thread than the one that
// draws; and what each of those signals did before the handler was set.
std::atomic<bool> statusShown{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kEndingSignalCount = sizeof(kEndingSignals) / sizeof(kEndingSignals[0]);

// Ctrl-C, a kill or the terminal's hang-up while the status line is shown: a
// line end after it, so that the shell's next prompt (or its "Terminated")
// begins on a line of its own, then the death by the signal that the
// process would have had (SA_RESETHAND has put the default action back), so
// the exit status is the signal's. Only async-signal-safe calls here.
void LeaveStatusOnSignal(int signal) {
  const int saved = errno;
  if (statusShown.load(std::memory_order_relaxed)) {
    const char lineEnd = '\n';
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, &lineEnd, 1);
  }
  errno = saved;
  raise(signal);
}

// Writes all of `bytes` to `descriptor`; 0, or the error that stopped it
// (EIO for a write that took nothing).
int WriteAll(int descriptor, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return wrote < 0 ? errno : EIO;
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}

// A failure is left unseen: the status line is only a help.
void WriteStatusBytes(const std::string& bytes) {
  WriteAll(STDERR_FILENO, bytes);
}

class PosixPlatform final : public Platform {
public:
  PosixPlatform(int argc, char** argv, rlim_t descriptorLimit) : descriptorLimit_(descriptorLimit) {
    conventions_.Separator = '/';
    conventions_.HasDriveParts = false;
    conventions_.SplitCommandLine = false;
    conventions_.LineFeedEndsLine = true;
    conventions_.LoneSurrogatesInNames = false; // names are bytes: UTF-8 holds none
    conventions_.DigitGroupSeparator = DigitGroupSeparatorFromLocale();
    conventions_.ResponseReadSize = 64 * 1024;
    argument1_ = argc > 1 ? argv[1] : "";
    if (const char* threads = std::getenv("TALLY_THREADS"))
      conventions_.ThreadsSetting = threads;
    if (const char* progress = std::getenv("TALLY_PROGRESS"))
      conventions_.ProgressSetting = progress;
    // A terminal that says it cannot go back on a line (Emacs' shell
    // buffers) would pile the status lines up.
    const char* terminal = std::getenv("TERM");
    dumbTerminal_ = terminal != nullptr && std::strcmp(terminal, "dumb") == 0;
    // A reader that has gone away must show as a failed write, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
  }

  const PlatformConventions& Conventions() const override { return conventions_; }
  // Names are bytes, and UTF-8 is bytes like any other.
  void SetPathText(PathText) override {}

  std::string FullPathName(const std::string& path) override {
    if (!path.empty() && path[0] == '/')
      return path;
    std::string cwd(4096, '\0');
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE)
        return std::string();
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd + "/" + path;
  }

  bool QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                           std::uint32_t* sectorsPerCluster) override {
    struct statvfs info {};
    if (statvfs(volume.c_str(), &info) != 0)
      return false;
    const unsigned long unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    if (unit > 0xFFFFFFFFul)
      return false;
    *bytesPerSector = static_cast<std::uint32_t>(unit);
    *sectorsPerCluster = 1;
    return true;
  }

  // The stat that tests the path names its device too, so that the volume
  // is asked for its cluster size once per device, not once per path.
  bool FindPlainFile(const std::string& path, std::int64_t* size, VolumeId* volume) override {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
      return false;
    *size = info.st_size;
    *volume = VolumeId{static_cast<std::uint64_t>(info.st_dev), true};
    return true;
  }

  bool IsExistingDirectory(const std::string& path, VolumeId* volume) override {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return false;
    *volume = VolumeId{static_cast<std::uint64_t>(info.st_dev), true};
    return true;
  }

  std::unique_ptr<ListingStack> NewListingStack(std::size_t mostOpen) override {
    return std::make_unique<PosixListingStack>(mostOpen, &heldTops_);
  }

  // Counted at the first walk, not at start-up, so that a run that walks
  // nothing never pays for it. The tops that a parallel walk's stacks hold
  // now (one per top in flight) come out of it, as no stack counts them.
  std::size_t ListingBudget() override {
    if (budget_ == 0)
      budget_ = DescriptorBudget(descriptorLimit_);
    const std::size_t tops = heldTops_.load(std::memory_order_relaxed);
    return budget_ - std::min(tops, budget_ - 2);
  }

  unsigned UsableProcessors() override { return UsableProcessorsOnPosix(); }

  std::uint64_t MonotonicMicroseconds() override { return ClockMicroseconds(CLOCK_MONOTONIC); }
  // Linux's coarse clock: the time of the last tick, read from memory the
  // kernel maps into the process, without the counter the fine clock reads.
  std::uint64_t CoarseMicroseconds() override {
#if defined(CLOCK_MONOTONIC_COARSE)
    return ClockMicroseconds(CLOCK_MONOTONIC_COARSE);
#else
    return ClockMicroseconds(CLOCK_MONOTONIC);
#endif
  }

  // The process's processor time, and the calling thread's time on a
  // processor and waiting for one since its last read.
  ProcessorTimes ReadProcessorTimes() override {
    // What this thread read last time; a thread's own, so no lock.
    thread_local std::uint64_t ranBefore = 0;
    thread_local std::uint64_t waitedBefore = 0;
    thread_local std::uint64_t readAt = 0;
    ProcessorTimes times;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
      const auto microseconds = [](const timeval& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000u +
               static_cast<std::uint64_t>(t.tv_usec);
      };
      times.Process = microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
    }
    std::uint64_t ran = 0;
    std::uint64_t waited = 0;
    if (ReadThreadSchedule(&ran, &waited)) {
      const std::uint64_t now = ClockMicroseconds(CLOCK_MONOTONIC);
      const std::uint64_t since = readAt != 0 ? readAt : startedAt_;
      times.ThreadTold = true;
      times.ThreadRan = ran > ranBefore ? ran - ranBefore : 0;
      times.ThreadWaited = waited > waitedBefore ? waited - waitedBefore : 0;
      times.ThreadPassed = now > since ? now - since : 0;
      ranBefore = ran;
      waitedBefore = waited;
      readAt = now;
    }
    return times;
  }

  int OpenInput(const std::string& name) override {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      ThrowErrno(errno);
    return fd;
  }

  std::size_t ReadInput(int input, char* buffer, std::size_t capacity) override {
    for (;;) {
      const ssize_t got = read(input, buffer, capacity);
      if (got >= 0)
        return static_cast<std::size_t>(got);
      if (errno != EINTR)
        ThrowErrno(errno);
    }
  }

  void CloseInput(int input) override {
    if (close(input) != 0)
      ThrowErrno(errno);
  }

  std::string RawCommandLine() override {
    return argument1_;
  }

  void WriteLine(std::string_view text) override {
    std::string line(text);
    line.push_back('\n');
    if (const int error = WriteAll(STDOUT_FILENO, line))
      ThrowErrno(error);
  }

  std::size_t StatusTerminalWidth() override {
    if (dumbTerminal_ || isatty(STDERR_FILENO) == 0)
      return 0;
    return ColumnsOfStandardError();
  }

  // Two system calls, at most 4 times a second. A terminal that is not this
  // process's controlling one has no foreground job to ask for (tcgetpgrp
  // fails): there the line is drawn as ever.
  std::size_t StatusColumnsNow() override {
    const pid_t foreground = tcgetpgrp(STDERR_FILENO);
    if (foreground != -1 && foreground != getpgrp())
      return 0;
    return ColumnsOfStandardError();
  }

  // CR, the text and "erase to the end of the line" (ESC [ K), which every
  // terminal that does not call itself dumb knows: one write per update, no
  // flicker, nothing to remember of the line before, and the cursor stays
  // after the text, so that an echoed ^C lands after it, not on it.
  void ShowStatus(std::string_view text) override {
    if (!signalsSet_) {
      signalsSet_ = true;
      struct sigaction handler {};
      handler.sa_handler = LeaveStatusOnSignal;
      handler.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
      sigemptyset(&handler.sa_mask);
      // A signal that was ignored or handled by whoever started us stays so.
      for (std::size_t i = 0; i < kEndingSignalCount; ++i) {
        struct sigaction& before = signalsBefore_[i];
        signalsHandled_[i] = sigaction(kEndingSignals[i], nullptr, &before) == 0 &&
                             before.sa_handler == SIG_DFL && (before.sa_flags & SA_SIGINFO) == 0 &&
                             sigaction(kEndingSignals[i], &handler, nullptr) == 0;
      }
    }
    std::string bytes = "\r";
    bytes += text;
    bytes += "\033[K";
    WriteStatusBytes(bytes);
    statusShown.store(true, std::memory_order_relaxed);
  }

  void EraseStatus() override {
    WriteStatusBytes("\r\033[K");
    ForgetStatus();
  }

  void ForgetStatus() override {
    statusShown.store(false, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kEndingSignalCount; ++i) {
      if (signalsHandled_[i])
        sigaction(kEndingSignals[i], &signalsBefore_[i], nullptr);
      signalsHandled_[i] = false;
    }
    signalsSet_ = false;
  }

private:
  static std::size_t ColumnsOfStandardError() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
      return size.ws_col;
    return 80; // a terminal that does not tell: the width of most
  }

  PlatformConventions conventions_;
  std::string argument1_;
  bool dumbTerminal_ = false;
  bool signalsSet_ = false; // looked at the ending signals for this status line
  bool signalsHandled_[kEndingSignalCount] = {}; // and set LeaveStatusOnSignal
  struct sigaction signalsBefore_[kEndingSignalCount] = {};
  rlim_t descriptorLimit_;
  std::size_t budget_ = 0;
  std::atomic<std::size_t> heldTops_{0}; // the tops that parallel walks hold now
  // Made as the process begins: the span of a thread's first read of its
  // times, as the first thread's life so far.
  std::uint64_t startedAt_ = ClockMicroseconds(CLOCK_MONOTONIC);
};

} // namespace

std::unique_ptr<Platform> CreateSystemPlatform(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc gives each thread that allocates an arena of its own, with 64 MiB
  // of address space reserved for it: under an address-space limit those,
  // not what the walk uses, would end its threads. The walk allocates
  // little once it runs (nothing per entry), so one arena serves them all.
  mallopt(M_ARENA_MAX, 1);
#endif
  // Raised first of all, while a parent may have left a single descriptor
  // free: the sanitizers' checks of the platform's construction need two.
  const rlim_t descriptorLimit = RaiseDescriptorLimit();
  return std::make_unique<PosixPlatform>(argc, argv, descriptorLimit);
}

} // namespace tally
