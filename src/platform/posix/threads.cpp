// threads.cpp (POSIX): the walk's thread primitives from the C++ library.
#include "platform/threads.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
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
void WorkLock::Unlock() {
  state_->Mutex.unlock();
}
void WorkLock::Wait() {
  std::unique_lock<std::mutex> held(state_->Mutex, std::adopt_lock);
  state_->Signal.wait(held);
  held.release(); // still locked: the caller unlocks
}
void WorkLock::WakeOne() {
  state_->Signal.notify_one();
}
void WorkLock::WakeAll() {
  state_->Signal.notify_all();
}

struct ThreadGroup::State {
  std::vector<std::thread> Threads;
};

ThreadGroup::ThreadGroup() : state_(new State) {}
ThreadGroup::~ThreadGroup() {
  JoinAll();
}

bool ThreadGroup::Start(void (*entry)(void*), void* argument) {
  try {
    state_->Threads.emplace_back(entry, argument);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void ThreadGroup::JoinAll() {
  for (std::thread& thread : state_->Threads)
    thread.join();
  state_->Threads.clear();
}

} // namespace tally
