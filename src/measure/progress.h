// progress.h: the status line a long run keeps on a terminal: the sums the
// walkers publish while they grow, and what draws them.
//
// The parts:
// - Slots: one cache line per walker, where it stores its sums every
//   kEntriesPerPublish entries, or sooner once kPublishPeriod has passed on
//   the platform's coarse clock (a read of memory, at every entry while a
//   terminal may show the line), so that a walk whose calls wait for a slow
//   share still publishes: relaxed stores, no lock and no system call in
//   the walk.
// - The first second: until the run has lasted kFirstDraw, the walkers'
//   publish points and the driver between response-file lines read the
//   platform's monotonic clock (no system call where the system maps its
//   clock into the process). The first to see the second pass asks the
//   platform once for a status terminal; without one the progress is off
//   for good, and the publish points read no clock any more.
// - The drawing: with a terminal, the one that saw the second pass draws the
//   line and starts a status thread, which redraws it at most every
//   kRedrawPeriod, with the time going on while every walker waits in a
//   call. A walk on threads starts that thread kEarlyThread into the run,
//   asleep until the second, so the first line comes then even if every
//   walker waits in a call. Where no thread can be had, with one thread, and in the walk a
//   schedule runs, the publish points draw instead, by the same clock.
// - The terminal: each redraw asks for its width now and draws only while
//   the run is its foreground job; a line left behind in the background is
//   forgotten, and drawn anew when the run is brought back.
// - The end: Finish (or the destructor, on the way to an error line) stops
//   the thread and erases the line before anything else is written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "measure/usage.h"
#include "platform/platform.h"
#include "platform/threads.h"

namespace tally {

// The status line's text for the sums so far (the count and the space used:
// the walkers publish no total size), the whole seconds the run has lasted
// and the response-file line being measured (0: none).
using StatusText = std::string (*)(const TUsageRecord& sums, std::uint64_t seconds,
                                   std::size_t line, char separator);

enum class StatusDrawing : std::uint8_t {
  OnThread, // a thread of its own redraws the line
  Inline,   // the publish points redraw it: no thread (a schedule's walk, the tests)
};

enum class ProgressShown : std::uint8_t { Never, AtTerminal };

class WalkProgress {
public:
  // A walker publishes its sums once every this many entries.
  static constexpr std::uint64_t kEntriesPerPublish = 256;
  // Or once this many microseconds have passed, whichever comes first.
  static constexpr std::uint64_t kPublishPeriod = 250000;
  static constexpr std::uint64_t kFirstDraw = 1000000;   // microseconds into the run
  static constexpr std::uint64_t kRedrawPeriod = 250000; // at most 4 a second
  // A walk on threads starts the line's thread this far into the run, so
  // that a shorter run (most warm walks) never waits to join it.
  static constexpr std::uint64_t kEarlyThread = 500000;
  // One slot per walker that a walk may start.
  static constexpr std::size_t kSlots = 256;

  // Reads the clock for the run's start unless `shown` is Never, which
  // leaves every call here without effect.
  WalkProgress(Platform& platform, ProgressShown shown, StatusText text, StatusDrawing drawing);
  ~WalkProgress(); // Finish, so that an error line finds no status line
  WalkProgress(const WalkProgress&) = delete;
  WalkProgress& operator=(const WalkProgress&) = delete;

  // For walkers, at every entry they meet (`entries` of them so far):
  // publishes `record`, walker `slot`'s own sum, every kEntriesPerPublish
  // entries or once kPublishPeriod has passed since `publishedAt` (the
  // walker's own, on the coarse clock). Once the progress is off, the clock
  // is not read.
  void AtEntry(std::size_t slot, const TUsageRecord& record, std::uint64_t entries,
               std::uint64_t& publishedAt) {
    if (entries % kEntriesPerPublish != 0) {
      if (state_.load(std::memory_order_relaxed) == State::Off)
        return;
      const std::uint64_t now = platform_.CoarseMicroseconds();
      if (now - publishedAt < kPublishPeriod)
        return;
      publishedAt = now;
    }
    Publish(slot, record);
  }

  // Publishes `record`, walker `slot`'s own sum so far, now. Relaxed
  // stores, and a clock read only until the first second has been seen and
  // where the publish points draw.
  void Publish(std::size_t slot, const TUsageRecord& record) {
    Slot& mine = slots_[slot];
    mine.FileCount.store(record.FileCount, std::memory_order_relaxed);
    mine.UsedBytes.store(record.UsedBytes, std::memory_order_relaxed);
    const State state = state_.load(std::memory_order_relaxed);
    if (state == State::Waiting || state == State::Inline)
      Look(slot != 0);
  }

  // For the driver and the walk, after calls that meet no entry (the
  // tests of a path, the opening of a walk's top): looks at the clock while
  // the first second has not been seen or the publish points draw, so that
  // a share that waits in every call shows the line as soon as one returns.
  void Checkpoint() {
    const State state = state_.load(std::memory_order_relaxed);
    if (state == State::Waiting || state == State::Inline)
      Look(false);
  }

  // For the driver: from now on the walkers measure response-file line
  // `line` (from 1); `totals` holds the lines before it. The walkers of the
  // line before are done, so their slots are cleared.
  void BeginLine(std::size_t line, const TUsageRecord& totals);

  // For a walk whose walkers measure response-file lines several at once:
  // line `line` (from 1) is the last one taken. Each walker's slot holds all
  // the lines it measured, so nothing is cleared.
  void TakeLine(std::size_t line);

  // Stops the redrawing and erases the line, if one is shown; after it
  // nothing is drawn again. Call before writing anything to standard output.
  void Finish();

private:
  enum class State : std::uint8_t {
    Off,     // never shown: turned off, no terminal, or finished
    Waiting, // the first second has not passed
    Inline,  // shown; the publish points redraw it
    Drawn,   // shown; the status thread redraws it
  };
  struct alignas(64) Slot {
    std::atomic<std::int32_t> FileCount{0};
    std::atomic<std::int64_t> UsedBytes{0};
  };

  // The slow part of Publish: the first second, and the inline redraws.
  // `besideOthers`: called by a walker other than the first.
  void Look(bool besideOthers);
  // Under lock_, once the first second has passed: asks for the terminal,
  // draws the first line and leaves the redraws to the status thread where
  // there is one.
  void BeginShowing(std::uint64_t now);
  void StartThreadEarly();
  // Under lock_: draws the line when a redraw is due at `now`.
  void DrawIfDue(std::uint64_t now);
  // Under lock_: takes the line off the terminal, erased in the foreground,
  // forgotten in the background, where the terminal is another job's.
  void TakeOff();
  static void RunThread(void* progress);
  void RedrawUntilFinished();

  Platform& platform_;
  const StatusText text_;
  const StatusDrawing drawing_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<State> state_{State::Off};
  std::uint64_t startedAt_ = 0;
  std::atomic<std::uint64_t> nextDraw_{0};

  WorkLock lock_; // guards what follows, and every call on the terminal
  std::size_t line_ = 0;
  TUsageRecord before_; // the lines already measured
  std::string shown_;   // the text on the terminal now; empty: none
  bool finishing_ = false;
  bool threadRunning_ = false;
  std::atomic<bool> threadAsked_{false}; // StartThreadEarly has been called
  ThreadGroup thread_;
};

} // namespace tally
