// scheduled_walk.cpp: the parallel walk's walkers without threads, one step
// at a time in the order a test or a fuzzer picks (see work_sharing.h); a
// walker that waits for room takes the same turns as on threads
// (room_rules.h) and sleeps by running the others' steps.
#include <stdexcept>

#include "measure/work_sharing.h"

namespace tally {

namespace {

// Lets the lock go for a scope, and takes it again however the scope ends.
class Unlocked {
public:
  explicit Unlocked(WorkLock& lock) : lock_(lock) { lock_.Unlock(); }
  ~Unlocked() { lock_.Lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

private:
  WorkLock& lock_;
};

} // namespace

void WorkSharing::Scheduled() {
  while (!Stopped() && ScheduledStep()) {
  }
}

void WorkSharing::Runnable(std::vector<std::size_t>& walkers) {
  walkers.clear();
  for (std::size_t i = 0; i < crew_.Walkers(); ++i) {
    const Worker& worker = crew_.At(i);
    if (!worker.Seat.WaitingForRoom && !crew_.Parked(worker) &&
        (!worker.Walk->Idle() || !queue_.Empty() || paths_.Left() || worker.Paths.Holds()))
      walkers.push_back(i);
  }
}

bool WorkSharing::ScheduledStep() {
  std::vector<std::size_t> choices;
  Runnable(choices);
  if (choices.empty())
    return false;
  Step(crew_.At(choices[settings_.Schedule(choices.size()) % choices.size()]));
  return true;
}

void WorkSharing::Step(Worker& worker) {
  if (worker.Walk->Idle()) {
    const Work work = worker.Paths.Holds() ? Work::Path : TakeWork(worker, false);
    if (work == Work::Path && !MeasureNextPath(worker) && !worker.Paths.Holds())
      BecomeIdle(worker);
    else if (work == Work::Directory && worker.Walk->Idle())
      BecomeIdle(worker); // it could not be listed
  } else if (!worker.Walk->Step() && !worker.Paths.Holds()) {
    BecomeIdle(worker);
  }
}

// On threads, other walkers may open and close listings between a walker's
// open that found no descriptor and its wait for room; what they do then is
// no room event for it. The schedule picks such steps (0: none, the wait
// begins), until the walker is in the room: a walker that sleeps further
// down this thread's calls may have had it enter meanwhile.
void WorkSharing::StepsBeforeTheWait(Worker& worker) {
  std::vector<std::size_t> others;
  while (!worker.Seat.InRoom && !Stopped()) {
    Runnable(others);
    if (others.empty())
      return;
    const std::size_t choice = settings_.Schedule(others.size() + 1) % (others.size() + 1);
    if (choice == 0)
      return;
    Step(crew_.At(others[choice - 1]));
  }
}

bool WorkSharing::WaitScheduled(Worker& worker, bool canGiveBack) {
  worker.Seat.WaitingForRoom = true;
  worker.Seat.CanGiveBack = canGiveBack;
  StepsBeforeTheWait(worker);
  const bool room = room_.Wait(worker.Seat, *worker.Stack, canGiveBack,
                               [this, &worker] { SleepScheduled(worker); });
  worker.Seat.WaitingForRoom = false;
  worker.Seat.Asleep = false;
  return room;
}

// Without threads, a walker that waits for room sleeps by running the other
// walkers' steps until the room wakes it. Walkers that wait further up this
// thread's calls and were woken take their turns meanwhile, as on threads,
// but end their waits only once control is back with them; where that
// leaves no walker to run and the one alone is among them, the two change
// places, this one (parked) going on alone, and walkers further up that have not
// yet begun to wait begin now. Where nothing else can run, every
// walker sleeps with none to wake it: on threads, a hang.
void WorkSharing::SleepScheduled(Worker& worker) {
  RoomSeat& seat = worker.Seat;
  seat.Asleep = true;
  seat.SleptAt = room_.Wakes();
  {
    Unlocked released(lock_);
    while (!Stopped()) {
      {
        Locked held(lock_);
        if (room_.Wakes() != seat.SleptAt)
          break;
        // Their turns may wake this one too (one gave back what it held).
        if (TurnsOfTheWoken(worker) || room_.Wakes() != seat.SleptAt)
          continue;
      }
      if (ScheduledStep())
        continue;
      Locked held(lock_);
      if (EnterOnBehalf())
        continue;
      if (!PassTurnInward(worker))
        throw std::logic_error("every walker that waits for room sleeps, with none to wake it");
    }
  }
  seat.Asleep = false;
}

bool WorkSharing::PassTurnInward(Worker& parked) {
  for (std::size_t i = 0; i < crew_.Walkers(); ++i) {
    Worker& alone = crew_.At(i);
    if (&alone.Seat == room_.Alone())
      return room_.PassTurnInward(parked.Seat, alone.Seat, *alone.Stack);
  }
  return false;
}

bool WorkSharing::EnterOnBehalf() {
  for (std::size_t i = 0; i < crew_.Walkers(); ++i) {
    RoomSeat& seat = crew_.At(i).Seat;
    if (seat.WaitingForRoom && !seat.InRoom) {
      room_.Enter(seat, seat.CanGiveBack);
      seat.Asleep = true;
      seat.SleptAt = room_.Wakes() - 1; // woken: its turn comes next
      return true;
    }
  }
  return false;
}

bool WorkSharing::TurnsOfTheWoken(const Worker& sleeper) {
  bool taken = false;
  for (std::size_t i = 0; i < crew_.Walkers(); ++i) {
    Worker& other = crew_.At(i);
    RoomSeat& seat = other.Seat;
    if (&other == &sleeper || !seat.Asleep || seat.SleptAt == room_.Wakes())
      continue;
    RoomTurn turn = room_.TakeTurn(seat, *other.Stack, false);
    while (!EndsTheWait(turn) && !Room::Sleeps(turn))
      turn = room_.TakeTurn(seat, *other.Stack, false);
    if (Room::Sleeps(turn)) {
      seat.SleptAt = room_.Wakes();
      taken = true;
    }
  }
  return taken;
}

// The schedule picks who takes the next few steps: 0 the owner, which then
// does all that is left itself, or one of the idle walkers. Returns the
// steps they took.
std::size_t WorkSharing::OfferScheduled(SharedWork& work) {
  std::size_t steps = 0;
  for (;;) {
    const std::size_t idle = queue_.Idle();
    const std::size_t choices = 1 + idle;
    if (idle == 0 || settings_.Schedule(choices) % choices == 0)
      return steps;
    const std::size_t taken = work.DoSome();
    if (taken == 0)
      return steps;
    steps += taken;
  }
}

} // namespace tally
