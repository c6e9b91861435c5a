// threads.h: the few thread primitives of the parallel walk, from the system.
//
// The Windows build has no std::thread or std::mutex (its compiler is the
// win32-thread one, for Windows XP), so the walk reaches threads only
// through this header; CMake links posix/threads.cpp or windows/threads.cpp.
#pragma once

#include <cstdint>
#include <memory>

namespace tally {

// A lock with one wake-up signal, used like a mutex and a condition variable
// together. Waiting must always be in a loop that tests its condition: a
// waiter may wake without a signal.
class WorkLock {
public:
  WorkLock();
  ~WorkLock();
  WorkLock(const WorkLock&) = delete;
  WorkLock& operator=(const WorkLock&) = delete;

  void Lock();
  // Takes the lock only if no other thread holds it; true when taken.
  bool TryLock();
  void Unlock();
  // Called with the lock held: releases it until woken, then takes it again.
  void Wait();
  // As Wait, but returns after `microseconds` at the latest, woken or not.
  void WaitFor(std::uint64_t microseconds);
  void WakeOne();
  void WakeAll();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Holds `lock` for the scope.
class Locked {
public:
  explicit Locked(WorkLock& lock) : lock_(lock) { lock_.Lock(); }
  ~Locked() { lock_.Unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

private:
  WorkLock& lock_;
};

// Threads started for one walk and joined when it ends.
class ThreadGroup {
public:
  ThreadGroup();
  ~ThreadGroup(); // joins the threads still running
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts a thread that runs `entry(argument)`, which must not throw.
  // False when the system has no thread to give.
  bool Start(void (*entry)(void*), void* argument);
  // Waits until every thread started has returned.
  void JoinAll();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace tally
