// work_sharing.cpp: the parallel walk's walkers at work, on threads or one
// step at a time in a schedule (see work_sharing.h for its parts).
#include "measure/work_sharing.h"

#include <stdexcept>

namespace tally {

bool Worker::WaitForRoom(bool canGiveBack) {
  return Sharing->WaitForRoom(*this, canGiveBack);
}

WorkSharing::WorkSharing(Platform& platform, const WalkSettings& settings)
    : platform_(platform), settings_(settings), offered_(lock_),
      paths_(platform, lock_, settings.Progress), room_(platform, lock_, queue_, crew_, stopped_),
      crew_(platform, settings,
            Crew::Parts{*this, lock_, queue_, room_, offered_, paths_, stopped_, RunThread}) {}

// The threads are joined before the workers they use go.
WorkSharing::~WorkSharing() {
  crew_.JoinAll();
}

void WorkSharing::Walk(const std::string& directoryPath, std::int32_t clusterSize,
                       TUsageRecord& record) {
  crew_.Begin();
  room_.SetFirstShare();
  if (!crew_.AddFirst().Walk->Begin(directoryPath, clusterSize))
    return;
  queue_.AddBusy();
  Run(record);
}

void WorkSharing::WalkPaths(PathSource& source, ClusterSizes& sizes, TUsageRecord& record) {
  paths_.Begin(source, sizes);
  crew_.Begin();
  room_.SetFirstShare();
  crew_.AddFirst();
  queue_.AddIdle(); // its first step is to take a path
  Run(record);
}

void WorkSharing::Run(TUsageRecord& record) {
  if (settings_.Schedule) {
    Scheduled();
  } else {
    try {
      RunWorker(crew_.At(0));
    } catch (...) {
      Stop(std::current_exception());
    }
    // Walkers are started under the lock and only while the walk has not
    // stopped, so once it is taken here no more threads can join the group.
    { Locked held(lock_); }
    crew_.JoinAll();
  }
  if (error_)
    std::rethrow_exception(error_);
  for (std::size_t i = 0; i < crew_.Walkers(); ++i)
    AddUsage(record, crew_.At(i).Walk->Record());
}

void WorkSharing::RunThread(void* worker) {
  Worker& self = *static_cast<Worker*>(worker);
  // A walk that may grow reads the times once as each walker starts, so
  // that its first look tells how it fared since then.
  if (self.Sharing->settings_.MostThreads == 0)
    self.Sharing->platform_.ReadProcessorTimes();
  try {
    self.Sharing->RunWorker(self);
  } catch (...) {
    self.Sharing->Stop(std::current_exception());
  }
}

void WorkSharing::RunWorker(Worker& worker) {
  for (;;) {
    // A walker stays busy while it holds paths it took: they are its work.
    if (worker.Walk->Idle()) {
      const Work work = worker.Paths.Holds() ? Work::Path : TakeWork(worker, true);
      if (work == Work::None)
        return;
      if (work == Work::Path && !MeasureNextPath(worker)) {
        if (Stopped())
          return;
        if (!worker.Paths.Holds())
          BecomeIdle(worker);
        continue;
      }
    }
    while (!Stopped() && worker.Walk->Step()) {
    }
    if (Stopped())
      return;
    if (!worker.Paths.Holds())
      BecomeIdle(worker);
  }
}

void WorkSharing::Scheduled() {
  while (!Stopped() && ScheduledStep()) {
  }
}

void WorkSharing::Runnable(std::vector<std::size_t>& walkers) {
  walkers.clear();
  for (std::size_t i = 0; i < crew_.Walkers(); ++i) {
    const Worker& worker = crew_.At(i);
    if (!worker.Seat.WaitingForRoom &&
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

bool WorkSharing::MeasureNextPath(Worker& worker) {
  if (!paths_.MeasureNext(worker.Paths, *worker.Walk, crew_.Growing()))
    return false;
  // A list of plain files opens no subdirectory: each path counts as an
  // entry met for the start (Walker::Add), and is where the walk looks
  // whether more walkers pay. Only the first walker runs before the start.
  if (!crew_.Started())
    crew_.Start(worker.Walk->EntriesSeen());
  else
    crew_.SampleIfGrowing();
  const MeasuredTop& top = worker.Paths.Top;
  return !top.Directory.empty() && worker.Walk->Begin(top.Directory, top.ClusterSize);
}

bool WorkSharing::WaitForRoom(Worker& worker, bool canGiveBack) {
  if (!settings_.Schedule)
    return room_.Wait(worker.Seat, *worker.Stack, canGiveBack, [this] { lock_.Wait(); });
  worker.Seat.WaitingForRoom = true;
  worker.Seat.CanGiveBack = canGiveBack;
  StepsBeforeTheWait(worker);
  const bool room = room_.Wait(worker.Seat, *worker.Stack, canGiveBack,
                               [this, &worker] { SleepScheduled(worker); });
  worker.Seat.WaitingForRoom = false;
  worker.Seat.Asleep = false;
  return room;
}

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
        if (TurnsOfTheWoken(worker))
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

void WorkSharing::BecomeIdle(Worker& worker) {
  Locked held(lock_);
  queue_.GoIdle();
  queue_.Recount(room_.Short());
  room_.WalkerIdle(worker.Seat);
  if (room_.Short())
    room_.RoomEvent(); // it holds no listing now
  if (queue_.Busy() == 0 && queue_.Empty() && !paths_.Left()) {
    stopped_.store(true, std::memory_order_relaxed);
    lock_.WakeAll();
  }
}

WorkSharing::Work WorkSharing::TakeWork(Worker& worker, bool wait) {
  SharedDirectory shared;
  {
    Locked held(lock_);
    while (queue_.Empty()) {
      if (Stopped())
        return Work::None;
      // A queued directory first, as it holds a descriptor; a new path
      // only when none waits.
      if (paths_.Left()) {
        queue_.TakeOn();
        queue_.Recount(room_.Short());
        return Work::Path;
      }
      if (!wait)
        return Work::None;
      if (!offered_.Help(stopped_, crew_))
        lock_.Wait();
    }
    shared = queue_.PopFront();
    queue_.TakeOn();
    queue_.Recount(room_.Short());
  }
  worker.Walk->Begin(std::move(shared));
  return Work::Directory;
}

bool WorkSharing::Give(ListingStack& stack, ListingHandle listing, SharedDirectory& shared) {
  Locked held(lock_);
  if (Stopped() || room_.Short() || !queue_.Accepts())
    return false;
  shared.Listing = stack.Detach(listing);
  queue_.Push(std::move(shared));
  queue_.Recount(room_.Short());
  lock_.WakeOne();
  return true;
}

void WorkSharing::Offer(SharedWork& work) {
  if (settings_.Schedule)
    return OfferScheduled(work);
  offered_.Offer(work);
}

// The schedule picks who takes the next few steps: 0 the owner, which then
// does all that is left itself, or one of the idle walkers.
void WorkSharing::OfferScheduled(SharedWork& work) {
  for (;;) {
    const std::size_t idle = queue_.Idle();
    const std::size_t choices = 1 + idle;
    if (idle == 0 || settings_.Schedule(choices) % choices == 0 || !work.DoSome())
      return;
  }
}

void WorkSharing::Stop(std::exception_ptr error) {
  Locked held(lock_);
  if (!error_)
    error_ = error;
  stopped_.store(true, std::memory_order_relaxed);
  lock_.WakeAll();
}

} // namespace tally
