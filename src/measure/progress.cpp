// progress.cpp: the status line of a long run (see progress.h for its parts).
#include "measure/progress.h"

#include <new>

namespace tally {

WalkProgress::WalkProgress(Platform& platform, ProgressShown shown, StatusText text,
                           StatusDrawing drawing)
    : platform_(platform), text_(text), drawing_(drawing), slots_(new Slot[kSlots]) {
  if (shown == ProgressShown::Never)
    return;
  startedAt_ = platform_.MonotonicMicroseconds();
  nextDraw_.store(startedAt_ + kFirstDraw, std::memory_order_relaxed);
  state_.store(State::Waiting, std::memory_order_relaxed);
}

WalkProgress::~WalkProgress() {
  Finish();
}

void WalkProgress::Look(bool besideOthers) {
  const std::uint64_t now = platform_.MonotonicMicroseconds();
  if (now < nextDraw_.load(std::memory_order_relaxed)) {
    // The walk runs on threads already, so the line's may too, asleep
    // until the second, when it draws the first line even if every walker
    // then waits in a call.
    if (besideOthers && drawing_ == StatusDrawing::OnThread && now - startedAt_ >= kEarlyThread &&
        !threadAsked_.load(std::memory_order_relaxed))
      StartThreadEarly();
    return;
  }
  Locked held(lock_);
  const State state = state_.load(std::memory_order_relaxed);
  if (state == State::Inline)
    DrawIfDue(now);
  else if (state == State::Waiting)
    BeginShowing(now);
}

void WalkProgress::BeginShowing(std::uint64_t now) {
  // Asked here, once the run has lasted a second, so that a shorter run
  // asks the system nothing at all.
  if (platform_.StatusTerminalWidth() < 2) {
    state_.store(State::Off, std::memory_order_relaxed);
    return;
  }
  // The first line is drawn here, so that it stands on the terminal from
  // the moment the second is seen, whenever the thread gets to run.
  state_.store(State::Inline, std::memory_order_relaxed);
  DrawIfDue(now);
  if (drawing_ == StatusDrawing::OnThread && !threadRunning_)
    threadRunning_ = thread_.Start(RunThread, this);
  if (threadRunning_)
    state_.store(State::Drawn, std::memory_order_relaxed);
}

void WalkProgress::StartThreadEarly() {
  if (threadAsked_.exchange(true))
    return;
  Locked held(lock_);
  if (state_.load(std::memory_order_relaxed) != State::Waiting || finishing_ || threadRunning_)
    return;
  // Where standard error is no terminal the line never shows: no thread
  // waits for it (under Wine a thread takes about 1 MiB).
  if (platform_.StatusTerminalWidth() < 2) {
    state_.store(State::Off, std::memory_order_relaxed);
    return;
  }
  threadRunning_ = thread_.Start(RunThread, this);
}

void WalkProgress::DrawIfDue(std::uint64_t now) {
  if (now < nextDraw_.load(std::memory_order_relaxed))
    return;
  nextDraw_.store(now + kRedrawPeriod, std::memory_order_relaxed);
  // Asked each time: a terminal may be resized, and a run sent to the
  // background (0) must not draw amid what the person types next.
  const std::size_t width = platform_.StatusColumnsNow();
  if (width < 2) {
    TakeOff();
    return;
  }
  TUsageRecord sums = before_;
  for (std::size_t i = 0; i < kSlots; ++i) {
    TUsageRecord walker;
    walker.FileCount = slots_[i].FileCount.load(std::memory_order_relaxed);
    walker.UsedBytes = slots_[i].UsedBytes.load(std::memory_order_relaxed);
    AddUsage(sums, walker);
  }
  // The line is only a help: where memory runs out for its text, this
  // update is left out and the walk goes on.
  try {
    std::string text = text_(sums, (now - startedAt_) / 1000000, line_,
                             platform_.Conventions().DigitGroupSeparator);
    // One column short of the width: a line that filled the last column
    // would leave the cursor on the next row (Windows' console moves it
    // there at once), and the line could no longer be erased in place.
    if (text.size() > width - 1)
      text.resize(width - 1);
    if (text == shown_)
      return; // only the time could have changed, and it has not
    platform_.ShowStatus(text);
    shown_ = std::move(text);
  } catch (const std::bad_alloc&) {
  }
}

void WalkProgress::RunThread(void* progress) {
  static_cast<WalkProgress*>(progress)->RedrawUntilFinished();
}

void WalkProgress::RedrawUntilFinished() {
  Locked held(lock_);
  while (!finishing_) {
    const std::uint64_t now = platform_.MonotonicMicroseconds();
    const State state = state_.load(std::memory_order_relaxed);
    if (state == State::Off)
      return; // no terminal after all
    if (state != State::Waiting)
      DrawIfDue(now);
    else if (now >= nextDraw_.load(std::memory_order_relaxed))
      BeginShowing(now);
    const std::uint64_t due = nextDraw_.load(std::memory_order_relaxed);
    lock_.WaitFor(due > now ? due - now : kRedrawPeriod);
  }
}

void WalkProgress::BeginLine(std::size_t line, const TUsageRecord& totals) {
  {
    Locked held(lock_);
    line_ = line;
    before_ = totals;
    for (std::size_t i = 0; i < kSlots; ++i) {
      slots_[i].FileCount.store(0, std::memory_order_relaxed);
      slots_[i].UsedBytes.store(0, std::memory_order_relaxed);
    }
  }
  // The driver's own clock check: a list of plain files has no walk to
  // publish from.
  Checkpoint();
}

// Called at every take of paths: once the progress is off, it costs a
// relaxed load.
void WalkProgress::TakeLine(std::size_t line) {
  const State state = state_.load(std::memory_order_relaxed);
  if (state == State::Off)
    return;
  {
    Locked held(lock_);
    line_ = line;
  }
  // As BeginLine: the walkers may wait for the list, not in a walk.
  Checkpoint();
}

void WalkProgress::Finish() {
  {
    Locked held(lock_);
    finishing_ = true;
    state_.store(State::Off, std::memory_order_relaxed);
    lock_.WakeAll();
  }
  thread_.JoinAll();
  Locked held(lock_);
  TakeOff();
}

void WalkProgress::TakeOff() {
  if (shown_.empty())
    return;
  if (platform_.StatusColumnsNow() != 0)
    platform_.EraseStatus();
  else
    platform_.ForgetStatus();
  shown_.clear();
}

} // namespace tally
