// threads.cpp (Windows): the walk's thread primitives from Windows XP's own calls.
//
// XP has no condition variables (they came with Vista), so each waiter
// waits on an event of its own, queued under the lock, and a wake-up sets
// the events of the waiters it wakes. A wake-up is then never taken by a
// thread that began to wait after it: with one shared semaphore, a waker
// that went on to wait itself could take the signal meant for the walker
// that waits for its helpers, which then slept for ever.
#include "platform/threads.h"

#include <algorithm>
#include <new>
#include <vector>

#include <windows.h>

#include "platform/windows/wow64.h"

namespace tally {

struct WorkLock::State {
  CRITICAL_SECTION Section;
  std::vector<HANDLE> Waiting; // under Section: one event per waiter, first come first
};

WorkLock::WorkLock() : state_(new State) {
  InitializeCriticalSection(&state_->Section);
}

WorkLock::~WorkLock() {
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

// Without an event to wait on (no handle or no memory to queue it) the
// waiter still leaves the lock, sleeps a moment and takes it again: its
// caller tests its condition again, as after any wake-up, and the others
// run meanwhile. Returning with the lock held would have its caller spin
// and keep everyone else out.
void WorkLock::Wait() {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (event != nullptr) {
    try {
      state_->Waiting.push_back(event);
    } catch (const std::bad_alloc&) {
      CloseHandle(event);
      event = nullptr;
    }
  }
  LeaveCriticalSection(&state_->Section);
  if (event != nullptr)
    WaitForSingleObject(event, INFINITE);
  else
    Sleep(1);
  EnterCriticalSection(&state_->Section);
  if (event != nullptr)
    CloseHandle(event);
}

// An event left unset when the time runs out is taken off the queue, so
// that no later wake-up is spent on it.
void WorkLock::WaitFor(std::uint64_t microseconds) {
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr)
    return;
  state_->Waiting.push_back(event);
  LeaveCriticalSection(&state_->Section);
  WaitForSingleObject(event, static_cast<DWORD>((microseconds + 999) / 1000));
  EnterCriticalSection(&state_->Section);
  std::vector<HANDLE>& waiting = state_->Waiting;
  const auto unset = std::find(waiting.begin(), waiting.end(), event);
  if (unset != waiting.end())
    waiting.erase(unset);
  CloseHandle(event);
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
};

namespace {

struct Start {
  void (*Entry)(void*);
  void* Argument;
};

DWORD WINAPI RunThread(void* start) {
  const Start what = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  // Each thread walks, and the redirector is a setting of each thread: a
  // new one has it on, whatever the thread that started it turned off.
  SeeNativeFileSystem();
  what.Entry(what.Argument);
  return 0;
}

} // namespace

ThreadGroup::ThreadGroup() : state_(new State) {}
ThreadGroup::~ThreadGroup() {
  JoinAll();
}

bool ThreadGroup::Start(void (*entry)(void*), void* argument) {
  // Room for the thread's record first: once the thread runs, recording it
  // must not fail.
  try {
    if (state_->Threads.size() == state_->Threads.capacity())
      state_->Threads.reserve(2 * state_->Threads.size() + 8);
  } catch (const std::bad_alloc&) {
    return false;
  }
  auto* start = new (std::nothrow) tally::Start{entry, argument};
  if (start == nullptr)
    return false;
  // A small stack: the walk keeps its depth on the heap, not in frames.
  const HANDLE thread = CreateThread(nullptr, 256 * 1024, RunThread, start,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete start;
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
