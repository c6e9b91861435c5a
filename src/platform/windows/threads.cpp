// threads.cpp (Windows): the walk's thread primitives from Windows XP's own calls.
//
// XP has no condition variables (they came with Vista), so the signal is a
// semaphore released once per waiter woken. A waiter counts itself while it
// still holds the lock, so a wake-up that comes between its unlock and its
// wait is kept by the semaphore, never lost.
#include "platform/threads.h"

#include <new>
#include <vector>

#include <windows.h>

namespace tally {

struct WorkLock::State {
  CRITICAL_SECTION Section;
  HANDLE Semaphore = nullptr;
  long Waiters = 0; // under Section
};

WorkLock::WorkLock() : state_(new State) {
  InitializeCriticalSection(&state_->Section);
  state_->Semaphore = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
}

WorkLock::~WorkLock() {
  if (state_->Semaphore != nullptr)
    CloseHandle(state_->Semaphore);
  DeleteCriticalSection(&state_->Section);
}

void WorkLock::Lock() {
  EnterCriticalSection(&state_->Section);
}
void WorkLock::Unlock() {
  LeaveCriticalSection(&state_->Section);
}

void WorkLock::Wait() {
  ++state_->Waiters;
  LeaveCriticalSection(&state_->Section);
  WaitForSingleObject(state_->Semaphore, INFINITE);
  EnterCriticalSection(&state_->Section);
}

void WorkLock::WakeOne() {
  if (state_->Waiters > 0) {
    --state_->Waiters;
    ReleaseSemaphore(state_->Semaphore, 1, nullptr);
  }
}

void WorkLock::WakeAll() {
  if (state_->Waiters > 0) {
    ReleaseSemaphore(state_->Semaphore, state_->Waiters, nullptr);
    state_->Waiters = 0;
  }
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
