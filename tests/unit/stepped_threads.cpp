// stepped_threads.cpp: platform/threads.h for tests, whose threads run one
// at a time as a schedule picks (see stepped_threads.h), in place of the
// system's (posix/threads.cpp) in a test build of the walk.
#include "stepped_threads.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace tally {

namespace {

struct LockState {
  bool Held = false;
  // Made during a stepped run (the walk's own locks, not the fake's): its
  // waits and takes may throw to end a hung or livelocked walk, as none is
  // taken in a destructor.
  bool OfTheWalk = false;
};

// What a stepped thread waits for: nothing (it can run), a lock, a wake-up
// on a lock (or its time-out), the threads of a group to end; or it ended.
enum class Waits { Nothing, Lock, WakeUp, WakeUpOrTime, Threads, Ended };

struct Stepped {
  std::size_t Index = 0;
  Waits On = Waits::Nothing;
  LockState* Lock = nullptr;   // Lock, WakeUp, WakeUpOrTime
  const void* Group = nullptr; // the ThreadGroup that started it
  const void* Joins = nullptr; // Threads
  bool ThrowOnResume = false;  // chosen to end a hang's wait
  std::condition_variable Baton;
  std::thread System;
};

// Steps past the end of a hung or livelocked walk after which its threads
// have not stopped: the test cannot go on.
constexpr std::size_t kMostStepsToStop = 1000000;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "stepped threads: %s\n", what);
  std::abort();
}

class Stepper {
public:
  Stepper(WalkSchedule schedule, SteppedThreads::Points points)
      : schedule_(std::move(schedule)), points_(points) {}

  std::mutex Mutex;
  std::vector<std::unique_ptr<Stepped>> Threads;
  SteppedThreads::End Ended = SteppedThreads::End::Ran;
  bool Draining = false; // the walk is being stopped: locks open, waits return

  // A choice point of `me`, whose wait (On) is set: the schedule picks who
  // runs next among those that can, `me` first where it can; returns once
  // `me` runs again, with the lock it waited for taken.
  void Step(std::unique_lock<std::mutex>& held, Stepped& me) {
    std::vector<Stepped*> options;
    if (Runnable(me))
      options.push_back(&me);
    for (const auto& other : Threads) {
      if (other.get() != &me && Runnable(*other))
        options.push_back(other.get());
    }
    if (options.empty()) {
      EndHang(held, me);
      return;
    }
    PassTo(held, me, *options[Choose(options.size())]);
  }

  // While draining: the next thread that can run, in turn, then `me` again.
  void DrainStep(std::unique_lock<std::mutex>& held, Stepped& me) {
    if (++stepsToStop_ > kMostStepsToStop)
      Fail("the walk did not stop after its end");
    for (std::size_t k = 1; k <= Threads.size(); ++k) {
      Stepped& next = *Threads[(me.Index + k) % Threads.size()];
      if (Runnable(next)) {
        PassTo(held, me, next);
        return;
      }
    }
  }

  // `me` has ended: the baton goes to one that can run.
  void Leave(Stepped& me) {
    me.On = Waits::Ended;
    Stepped* next = nullptr;
    if (Draining) {
      for (std::size_t k = 1; k <= Threads.size() && next == nullptr; ++k) {
        Stepped& other = *Threads[(me.Index + k) % Threads.size()];
        next = Runnable(other) ? &other : nullptr;
      }
    } else {
      std::vector<Stepped*> options;
      for (const auto& other : Threads) {
        if (Runnable(*other))
          options.push_back(other.get());
      }
      if (options.empty()) {
        next = &Victim();
      } else {
        next = options[Choose(options.size())];
      }
    }
    if (next == nullptr)
      Fail("a thread ended with no other to run");
    running_ = next;
    next->Baton.notify_one();
  }

  // Where the schedule threw, at the first wait or take of a lock of the
  // walk's: the walk is stopped from there.
  void ThrowIfDue(const LockState& lock) {
    if (!abortDue_ || !lock.OfTheWalk || std::uncaught_exceptions() > 0)
      return;
    abortDue_ = false;
    Drain();
    throw SteppedWalkAborted{};
  }

  void WaitForBaton(std::unique_lock<std::mutex>& held, Stepped& me) {
    me.Baton.wait(held, [this, &me] { return running_ == &me; });
  }
  void Begin(Stepped& first) { running_ = &first; }

  // Whether taking (or letting go of) `lock` is a choice point: the walk's
  // own locks always; the fake's (each platform call) as asked. Where
  // taking one is not, the thread takes it at once if it is free.
  bool ChoiceAt(const LockState& lock) const {
    return lock.OfTheWalk || points_ == SteppedThreads::Points::EveryLock;
  }

  // Those that wait on `lock` may take it again: all, or the one the
  // schedule picks.
  void Wake(const LockState& lock, bool all) {
    std::vector<Stepped*> waiters;
    for (const auto& thread : Threads) {
      if ((thread->On == Waits::WakeUp || thread->On == Waits::WakeUpOrTime) &&
          thread->Lock == &lock)
        waiters.push_back(thread.get());
    }
    for (std::size_t i = 0; i < waiters.size() && all; ++i)
      waiters[i]->On = Waits::Lock;
    if (!all && !waiters.empty())
      waiters[waiters.size() > 1 ? Choose(waiters.size()) : 0]->On = Waits::Lock;
  }

  bool GroupEnded(const void* group) const {
    for (const auto& thread : Threads) {
      if (thread->Group == group && thread->On != Waits::Ended)
        return false;
    }
    return true;
  }

private:
  bool Runnable(const Stepped& thread) const {
    switch (thread.On) {
    case Waits::Nothing:
      return true;
    case Waits::Lock:
    case Waits::WakeUpOrTime: // picked: its time is up
      return Draining || !thread.Lock->Held;
    case Waits::WakeUp:
      return Draining;
    case Waits::Threads:
      return GroupEnded(thread.Joins);
    case Waits::Ended:
      return false;
    }
    return false;
  }

  std::size_t Choose(std::size_t choices) {
    if (abortDue_) {
      if (++stepsToStop_ > kMostStepsToStop)
        Fail("no lock of the walk's was taken after the step bound");
      return 0;
    }
    if (!schedule_)
      return 0;
    try {
      return schedule_(choices) % choices;
    } catch (...) {
      abortDue_ = true;
      Ended = SteppedThreads::End::Livelock;
      return 0;
    }
  }

  void PassTo(std::unique_lock<std::mutex>& held, Stepped& me, Stepped& next) {
    if (&next != &me) {
      running_ = &next;
      next.Baton.notify_one();
      WaitForBaton(held, me);
    }
    if (!Draining && (me.On == Waits::Lock || me.On == Waits::WakeUpOrTime))
      me.Lock->Held = true;
    if (me.On != Waits::Threads || !Draining)
      me.On = Waits::Nothing;
  }

  // Every lock open and every wait ended: the walk runs to its stop.
  void Drain() {
    Draining = true;
    for (const auto& thread : Threads) {
      if (thread->On != Waits::Ended && thread->On != Waits::Threads)
        thread->On = Waits::Nothing;
    }
  }

  // No thread can run, and some wait: a hang. One that waits on a lock of
  // the walk's ends its wait by throwing.
  Stepped& Victim() {
    Ended = SteppedThreads::End::Hang;
    Stepped* victim = nullptr;
    for (const auto& thread : Threads) {
      if (victim == nullptr && thread->Lock != nullptr && thread->Lock->OfTheWalk &&
          (thread->On == Waits::WakeUp || thread->On == Waits::WakeUpOrTime ||
           thread->On == Waits::Lock))
        victim = thread.get();
    }
    if (victim == nullptr)
      Fail("a hang with no wait on a lock of the walk's to end");
    Drain();
    victim->ThrowOnResume = true;
    return *victim;
  }

  void EndHang(std::unique_lock<std::mutex>& held, Stepped& me) { PassTo(held, me, Victim()); }

  WalkSchedule schedule_;
  SteppedThreads::Points points_;
  Stepped* running_ = nullptr;
  bool abortDue_ = false; // the schedule threw: the next lock of the walk's throws
  std::size_t stepsToStop_ = 0;
};

Stepper* active = nullptr;
thread_local Stepped* self = nullptr;

// The stepper where the calling thread is a stepped one.
Stepper* Stepping() {
  return self != nullptr ? active : nullptr;
}

void ThrowIfChosen(Stepped& me) {
  if (me.ThrowOnResume) {
    me.ThrowOnResume = false;
    throw SteppedWalkAborted{};
  }
}

// Waits on `lock`, woken only or (`timed`) woken or timed out.
void WaitOn(LockState& lock, Waits waits) {
  Stepper* stepper = Stepping();
  if (stepper == nullptr)
    return; // alone, woken by no one: as a wake-up without a signal
  std::unique_lock<std::mutex> held(stepper->Mutex);
  if (stepper->Draining) {
    stepper->DrainStep(held, *self);
    return;
  }
  stepper->ThrowIfDue(lock);
  lock.Held = false;
  self->On = waits;
  self->Lock = &lock;
  stepper->Step(held, *self);
  ThrowIfChosen(*self);
}

} // namespace

struct WorkLock::State : LockState {};

SteppedThreads::SteppedThreads(WalkSchedule schedule, Points points) {
  if (active != nullptr)
    Fail("two stepped runs at once");
  auto* stepper = new Stepper(std::move(schedule), points);
  stepper->Threads.push_back(std::make_unique<Stepped>());
  self = stepper->Threads.back().get();
  stepper->Begin(*self);
  active = stepper;
}

SteppedThreads::~SteppedThreads() {
  for (std::size_t i = 1; i < active->Threads.size(); ++i) {
    if (active->Threads[i]->System.joinable())
      Fail("a stepped thread was not joined");
  }
  delete active;
  active = nullptr;
  self = nullptr;
}

SteppedThreads::End SteppedThreads::Ended() const {
  return active->Ended;
}

std::size_t SteppedThreads::Threads() const {
  return active->Threads.size();
}

WorkLock::WorkLock() : state_(new State) {
  state_->OfTheWalk = active != nullptr;
}
WorkLock::~WorkLock() = default;

void WorkLock::Lock() {
  Stepper* stepper = Stepping();
  if (stepper == nullptr) {
    state_->Held = true;
    return;
  }
  std::unique_lock<std::mutex> held(stepper->Mutex);
  if (stepper->Draining)
    return;
  stepper->ThrowIfDue(*state_);
  if (!state_->Held && !stepper->ChoiceAt(*state_)) {
    state_->Held = true;
    return;
  }
  self->On = Waits::Lock;
  self->Lock = state_.get();
  stepper->Step(held, *self);
  ThrowIfChosen(*self);
}

bool WorkLock::TryLock() {
  Stepper* stepper = Stepping();
  if (stepper == nullptr) {
    const bool free = !state_->Held;
    state_->Held = true;
    return free;
  }
  std::unique_lock<std::mutex> held(stepper->Mutex);
  if (!stepper->Draining) {
    stepper->ThrowIfDue(*state_);
    self->On = Waits::Nothing;
    if (stepper->ChoiceAt(*state_))
      stepper->Step(held, *self);
  }
  if (stepper->Draining)
    return true;
  if (state_->Held)
    return false;
  state_->Held = true;
  return true;
}

void WorkLock::Unlock() {
  Stepper* stepper = Stepping();
  if (stepper == nullptr) {
    state_->Held = false;
    return;
  }
  std::unique_lock<std::mutex> held(stepper->Mutex);
  if (stepper->Draining)
    return;
  state_->Held = false;
  self->On = Waits::Nothing;
  if (stepper->ChoiceAt(*state_))
    stepper->Step(held, *self);
}

void WorkLock::Wait() {
  WaitOn(*state_, Waits::WakeUp);
}

void WorkLock::WaitFor(std::uint64_t) {
  WaitOn(*state_, Waits::WakeUpOrTime);
}

void WorkLock::WakeOne() {
  if (Stepper* stepper = Stepping()) {
    std::unique_lock<std::mutex> held(stepper->Mutex);
    stepper->Wake(*state_, false);
  }
}

void WorkLock::WakeAll() {
  if (Stepper* stepper = Stepping()) {
    std::unique_lock<std::mutex> held(stepper->Mutex);
    stepper->Wake(*state_, true);
  }
}

struct ThreadGroup::State {
  std::vector<Stepped*> Started;
};

ThreadGroup::ThreadGroup() : state_(new State) {}
ThreadGroup::~ThreadGroup() {
  JoinAll();
}

bool ThreadGroup::Start(void (*entry)(void*), void* argument) {
  Stepper* stepper = Stepping();
  if (stepper == nullptr)
    return false;
  std::unique_lock<std::mutex> held(stepper->Mutex);
  stepper->Threads.push_back(std::make_unique<Stepped>());
  Stepped& thread = *stepper->Threads.back();
  thread.Index = stepper->Threads.size() - 1;
  thread.Group = this;
  thread.System = std::thread([stepper, &thread, entry, argument] {
    {
      std::unique_lock<std::mutex> waiting(stepper->Mutex);
      stepper->WaitForBaton(waiting, thread);
    }
    self = &thread;
    entry(argument);
    std::unique_lock<std::mutex> ending(stepper->Mutex);
    stepper->Leave(thread);
  });
  state_->Started.push_back(&thread);
  return true;
}

void ThreadGroup::JoinAll() {
  if (Stepper* stepper = Stepping(); stepper != nullptr && !state_->Started.empty()) {
    std::unique_lock<std::mutex> held(stepper->Mutex);
    self->On = Waits::Threads;
    self->Joins = this;
    if (!stepper->Draining)
      stepper->Step(held, *self);
    while (!stepper->GroupEnded(this))
      stepper->DrainStep(held, *self);
    self->On = Waits::Nothing;
  }
  for (Stepped* thread : state_->Started)
    thread->System.join();
  state_->Started.clear();
}

} // namespace tally
