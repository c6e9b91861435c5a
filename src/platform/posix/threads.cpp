// threads.cpp (POSIX): the walk's thread primitives: the C++ library's lock
// and signal, and POSIX threads with a stack of the size the walk needs.
#include "platform/threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

namespace tally {

struct WorkLock::State {
  std::mutex Mutex;
  std::condition_variable Signal;
};

WorkLock::WorkLock() : state_(new State) {}
WorkLock::~WorkLock() = default;
void WorkLock::Lock() {
  state_->Mutex.lock();
}
bool WorkLock::TryLock() {
  return state_->Mutex.try_lock();
}
void WorkLock::Unlock() {
  state_->Mutex.unlock();
}
void WorkLock::Wait() {
  std::unique_lock<std::mutex> held(state_->Mutex, std::adopt_lock);
  state_->Signal.wait(held);
  held.release(); // still locked: the caller unlocks
}
void WorkLock::WaitFor(std::uint64_t microseconds) {
  std::unique_lock<std::mutex> held(state_->Mutex, std::adopt_lock);
  state_->Signal.wait_for(held, std::chrono::microseconds(microseconds));
  held.release();
}
void WorkLock::WakeOne() {
  state_->Signal.notify_one();
}
void WorkLock::WakeAll() {
  state_->Signal.notify_all();
}

namespace {

// A walker keeps its depth on the heap, not in frames. Its deepest use of
// the stack, measured by filling one with a pattern: 5 KiB, the same under
// chains 5,000 and 20,000 deep as on /usr; 6.3 KiB when the walk ends with
// an error and unwinds; 8.5 KiB with the C library linked dynamically (its
// lazy binding), 10 KiB with AddressSanitizer. The default stack
// (RLIMIT_STACK, often 8 MiB of address space a thread) would make an
// address-space limit end the walk's threads long before its memory. 64 KiB
// keeps six times the most measured.
constexpr std::size_t kWalkerStack = 64 * 1024;

struct Start {
  void (*Entry)(void*);
  void* Argument;
};

void* RunThread(void* start) {
  const Start what = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  what.Entry(what.Argument);
  return nullptr;
}

} // namespace

struct ThreadGroup::State {
  std::vector<pthread_t> Threads;
};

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
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete start;
    return false;
  }
  pthread_attr_setstacksize(&attributes,
                            std::max(kWalkerStack, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, RunThread, start);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    delete start;
    return false;
  }
  state_->Threads.push_back(thread);
  return true;
}

void ThreadGroup::JoinAll() {
  for (pthread_t thread : state_->Threads)
    pthread_join(thread, nullptr);
  state_->Threads.clear();
}

} // namespace tally
