// work_sharing.cpp: the parallel walk's walkers at work on threads, and what
// they share with a schedule's (scheduled_walk.cpp; see work_sharing.h for
// the parts).
#include "measure/work_sharing.h"

namespace tally {

bool Worker::WaitForRoom(bool canGiveBack) {
  return Sharing->WaitForRoom(*this, canGiveBack);
}

bool Worker::HaveIdle() {
  return Sharing->HaveIdle();
}

void Worker::Offer(SharedWork& work) {
  Walk->CountSteps(Sharing->Offer(work));
}

void Worker::Withdraw(SharedWork& work) {
  Sharing->Withdraw(work);
}

void Worker::CountSteps(std::size_t steps) {
  Walk->CountSteps(steps);
}

WorkSharing::WorkSharing(Platform& platform, const WalkSettings& settings)
    : platform_(platform), settings_(settings), offered_(lock_),
      paths_(platform, lock_, settings.Progress),
      room_(platform, lock_, queue_, crew_, stopped_, settings.CalmRoomEvents),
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
  // A walker that has just finished its work goes idle under the same lock
  // as it takes new work: one lock a directory, not two.
  bool finished = false;
  for (;;) {
    // A walker stays busy while it holds paths it took: they are its work.
    if (worker.Walk->Idle()) {
      const Work work = worker.Paths.Holds() ? Work::Path : TakeWork(worker, true, finished);
      finished = false;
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
      finished = true;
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
  if (settings_.Schedule)
    return WaitScheduled(worker, canGiveBack);
  return room_.Wait(worker.Seat, *worker.Stack, canGiveBack, [this] { lock_.Wait(); });
}

void WorkSharing::BecomeIdle(Worker& worker) {
  Locked held(lock_);
  GoIdle(worker);
}

void WorkSharing::GoIdle(Worker& worker) {
  queue_.GoIdle();
  queue_.Recount(room_.Short());
  room_.WalkerIdle(worker.Seat);
  if (room_.Short())
    room_.RoomEvent(); // it holds no listing now
  if (queue_.Busy() == 0 && queue_.Empty() && !paths_.Left()) {
    stopped_.store(true, std::memory_order_relaxed);
    lock_.WakeAll();
    crew_.WakeParked();
  }
}

WorkSharing::Work WorkSharing::TakeWork(Worker& worker, bool wait, bool finished) {
  SharedDirectory shared;
  {
    Locked held(lock_);
    if (finished)
      GoIdle(worker);
    while (queue_.Empty() || crew_.ToPark(worker)) {
      if (Stopped())
        return Work::None;
      // Parked by the growth rule (crew.h): no work until it is woken.
      if (crew_.ToPark(worker)) {
        crew_.Park(worker);
        if (!wait)
          return Work::None;
        continue;
      }
      // A queued directory first, as it may keep its parent's descriptor
      // open; a new path only when none waits.
      if (paths_.Left()) {
        queue_.TakeOn();
        queue_.Recount(room_.Short());
        return Work::Path;
      }
      if (!wait)
        return Work::None;
      if (!offered_.Help(stopped_, crew_, worker))
        lock_.Wait();
    }
    shared = queue_.PopFront();
    queue_.TakeOn();
    queue_.Recount(room_.Short());
    // Directories handed over together woke one walker or two (Hand): the
    // one that takes one wakes the next while more wait.
    if (!queue_.Empty() && queue_.Idle() > offered_.Helping())
      lock_.WakeOne();
  }
  // One that cannot be listed leaves the walker idle, which its caller sees.
  worker.Walk->Begin(std::move(shared));
  return Work::Directory;
}

bool WorkSharing::Give(SharedDirectory& shared) {
  Locked held(lock_);
  if (Stopped() || room_.Short() || !queue_.Accepts())
    return false;
  queue_.Push(std::move(shared));
  queue_.Recount(room_.Short());
  lock_.WakeOne();
  return true;
}

// Under the lock, after directories were queued: while descriptors are
// short, walkers that wait for room sleep on the same lock and could take a
// single wake-up meant for an idle walker, so all are woken; else one or
// two, and each that takes a directory wakes the next while more wait
// (TakeWork), so that the walker that handed a run over does not wake a
// walker for each.
void WorkSharing::WakeForQueued(std::size_t queued) {
  if (queued == 0)
    return;
  if (room_.Short()) {
    lock_.WakeAll();
    return;
  }
  lock_.WakeOne();
  if (queued > 1)
    lock_.WakeOne();
}

std::size_t WorkSharing::Hand(std::vector<SharedDirectory>& batch, std::size_t held,
                              std::size_t more) {
  std::size_t taken = 0;
  {
    Locked locked(lock_);
    queue_.LetGo(held);
    if (!Stopped()) {
      // Their places were held: the queue takes them whatever its count,
      // descriptors short or not.
      for (SharedDirectory& shared : batch)
        queue_.Push(std::move(shared));
      WakeForQueued(batch.size());
      if (more > 0 && !room_.Short())
        taken = queue_.Hold(more);
    }
    queue_.Recount(room_.Short());
  }
  // Outside the lock: those left when the walk stopped let go of their
  // parent here.
  batch.clear();
  return taken;
}

std::size_t WorkSharing::Offer(SharedWork& work) {
  if (settings_.Schedule)
    return OfferScheduled(work);
  offered_.Offer(work);
  return 0;
}

void WorkSharing::Stop(std::exception_ptr error) {
  Locked held(lock_);
  if (!error_)
    error_ = error;
  stopped_.store(true, std::memory_order_relaxed);
  lock_.WakeAll();
  crew_.WakeParked();
}

} // namespace tally
