// threads.cpp (Windows): the walk's thread primitives from Windows XP's own calls.
//
// XP has no condition variables (they came with Vista), so each waiter
// waits on an event of its own, queued under the lock, and a wake-up sets
// the events of the waiters it wakes. A wake-up is then never taken by a
// thread that began to wait after it: with one shared semaphore, a waker
// that went on to wait itself could take the signal meant for the walker
// that waits for its helpers, which then slept for ever. The events are
// made once and kept for the lock's next waiters: a kernel object made and
// closed at every wait was a server round trip each under Wine.
#include "platform/threads.h"

#include <algorithm>
#include <new>
#include <vector>

#include <windows.h>

#include "platform/windows/wow64.h"

namespace tally {

struct WorkLock::State {
  CRITICAL_SECTION Section;
  // Under Section: one event per waiter, first come first.
  std::vector<HANDLE> Waiting;
  // Under Section: the events made for earlier waiters, unset, for the next
  // ones. Both lists have room for every event made, so that neither grows
  // once it is made.
  std::vector<HANDLE> Spare;
  std::size_t Made = 0;

  // An unset event for a waiter, queued; null where the system has none to
  // give or there is no memory for its room.
  HANDLE QueueEvent() {
    HANDLE event = nullptr;
    if (!Spare.empty()) {
      event = Spare.back();
      Spare.pop_back();
    } else {
      try {
        Waiting.reserve(Made + 1);
        Spare.reserve(Made + 1);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      if (event == nullptr)
        return nullptr;
      ++Made;
    }
    Waiting.push_back(event);
    return event;
  }
};

WorkLock::WorkLock() : state_(new State) {
  InitializeCriticalSection(&state_->Section);
}

// No thread waits any more: every event made is a spare.
WorkLock::~WorkLock() {
  for (const HANDLE event : state_->Spare)
    CloseHandle(event);
  DeleteCriticalSection(&state_->Section);
}

void WorkLock::Lock() {
  EnterCriticalSection(&state_->Section);
}
bool WorkLock::TryLock() {
  return TryEnterCriticalSection(&state_->Section) != 0;
}
void WorkLock::Unlock() {
  LeaveCriticalSection(&state_->Section);
}

// Without an event to wait on the waiter still leaves the lock, sleeps a
// moment and takes it again: its caller tests its condition again, as after
// any wake-up, and the others run meanwhile. Returning with the lock held
// would have its caller spin and keep everyone else out.
void WorkLock::Wait() {
  const HANDLE event = state_->QueueEvent();
  LeaveCriticalSection(&state_->Section);
  if (event != nullptr)
    WaitForSingleObject(event, INFINITE);
  else
    Sleep(1);
  EnterCriticalSection(&state_->Section);
  // The wake-up that took it off the queue has set it, and the wait unset it.
  if (event != nullptr)
    state_->Spare.push_back(event);
}

// An event left unset when the time runs out is taken off the queue, so
// that no later wake-up is spent on it; one set after the time ran out,
// before the lock was taken again, is unset before it is kept.
void WorkLock::WaitFor(std::uint64_t microseconds) {
  const HANDLE event = state_->QueueEvent();
  if (event == nullptr)
    return;
  LeaveCriticalSection(&state_->Section);
  const DWORD waited = WaitForSingleObject(event, static_cast<DWORD>((microseconds + 999) / 1000));
  EnterCriticalSection(&state_->Section);
  std::vector<HANDLE>& waiting = state_->Waiting;
  const auto unset = std::find(waiting.begin(), waiting.end(), event);
  if (unset != waiting.end())
    waiting.erase(unset);
  else if (waited != WAIT_OBJECT_0)
    WaitForSingleObject(event, 0);
  state_->Spare.push_back(event);
}

void WorkLock::WakeOne() {
  if (!state_->Waiting.empty()) {
    SetEvent(state_->Waiting.front());
    state_->Waiting.erase(state_->Waiting.begin());
  }
}

void WorkLock::WakeAll() {
  for (const HANDLE event : state_->Waiting)
    SetEvent(event);
  state_->Waiting.clear();
}

struct ThreadGroup::State {
  std::vector<HANDLE> Threads;
  // Set by each new thread once it has read its start and told whether it
  // walks; made at the first start and kept.
  HANDLE Started = nullptr;
};

namespace {

struct Start {
  void (*Entry)(void*);
  void* Argument;
  HANDLE Started;
  bool Runs = false; // set by the thread before it sets Started
};

DWORD WINAPI RunThread(void* start) {
  Start& asked = *static_cast<Start*>(start);
  const Start what = asked;
  // The redirector is a setting of each thread, on in a new one whatever
  // the thread that started it did: a thread that cannot turn it off would
  // walk System32 as SysWOW64, so it runs nothing.
  const bool runs = CanSeeNativeFileSystem();
  asked.Runs = runs;
  SetEvent(what.Started); // from here on `asked` may be gone
  if (runs)
    what.Entry(what.Argument);
  return 0;
}

} // namespace

ThreadGroup::ThreadGroup() : state_(new State) {}
ThreadGroup::~ThreadGroup() {
  JoinAll();
  if (state_->Started != nullptr)
    CloseHandle(state_->Started);
}

// Waits until the thread has told whether it runs `entry`: a thread that
// does not is one the system did not give, as when it has none.
bool ThreadGroup::Start(void (*entry)(void*), void* argument) {
  // Room for the thread's record first: once the thread runs, recording it
  // must not fail.
  try {
    if (state_->Threads.size() == state_->Threads.capacity())
      state_->Threads.reserve(2 * state_->Threads.size() + 8);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (state_->Started == nullptr)
    state_->Started = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (state_->Started == nullptr)
    return false;
  tally::Start start{entry, argument, state_->Started};
  // A small stack: the walk keeps its depth on the heap, not in frames.
  const HANDLE thread = CreateThread(nullptr, 256 * 1024, RunThread, &start,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr)
    return false;
  WaitForSingleObject(state_->Started, INFINITE);
  if (!start.Runs) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return false;
  }
  state_->Threads.push_back(thread);
  return true;
}

void ThreadGroup::JoinAll() {
  for (HANDLE thread : state_->Threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  state_->Threads.clear();
}

} // namespace tally
