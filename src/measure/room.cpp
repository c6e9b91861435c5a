// room.cpp: the descriptor budget's shares, and the walkers' turns while
// the system has no descriptor to give.
#include "measure/room.h"

#include <algorithm>

#include "measure/crew.h"
#include "measure/walk_queue.h"

namespace tally {

void Room::SetFirstShare() {
  share_.store(std::min(platform_.ListingBudget(), kMostListingsPerWalker),
               std::memory_order_relaxed);
}

void Room::SetShare(std::size_t walkers) {
  const std::size_t each = platform_.ListingBudget() / std::max<std::size_t>(walkers, 1);
  const std::size_t share = each > 1 + kQueuedPerWalker ? each - 1 - kQueuedPerWalker : 2;
  // After a shortage the system gave fewer than the budget said: no walker,
  // those started later included, takes more than the walk has had since.
  share_.store(std::clamp<std::size_t>(share, 2, shareCeiling_), std::memory_order_relaxed);
}

void Room::Enter(RoomSeat& seat, bool canGiveBack) {
  seat.InRoom = true;
  BeginShortage();
  ++waitingForRoom_;
  seat.MayGiveBack = canGiveBack;
  mayGiveBack_ += canGiveBack ? 1 : 0;
  seat.Seen = roomEvents_;
  calmSince_ = roomEvents_;
}

RoomView Room::ViewOf(const RoomSeat& seat) const {
  RoomView view;
  view.Stopped = Stopped();
  view.Parked = seat.Parked;
  view.MayGiveBack = seat.MayGiveBack;
  view.Alone = runner_ == nullptr ? AloneWalker::None
               : runner_ == &seat ? AloneWalker::This
                                  : AloneWalker::Another;
  view.RoomEventSeen = roomEvents_ != seat.Seen;
  view.Waiting = waitingForRoom_;
  view.Busy = queue_.Busy();
  view.QueueEmpty = queue_.Empty();
  view.Idle = queue_.Idle();
  view.OthersMayGiveBack = mayGiveBack_ - (seat.MayGiveBack ? 1 : 0);
  view.QueueMayGiveBack = !queue_.Empty() && !queueGivenBack_;
  view.TriedAloneSinceWalkMoved = seat.TriedAloneAt == walkedOn_;
  view.GaveBackSinceTriedAlone =
      seat.GaveBackSinceTriedAlone && seat.TriedForGivingBackAt != walkedOn_;
  return view;
}

RoomTurn Room::TakeTurn(RoomSeat& seat, ListingStack& stack, bool mayEnd) {
  const RoomTurn turn = NextRoomTurn(ViewOf(seat));
  switch (turn) {
  case RoomTurn::TryAgainAlone:
    if (mayEnd) {
      if (seat.TriedAloneAt == walkedOn_)
        seat.TriedForGivingBackAt = walkedOn_;
      seat.TriedAloneAt = walkedOn_;
      seat.GaveBackSinceTriedAlone = false;
    }
    break;
  case RoomTurn::TakeTurnAlone:
    if (mayEnd)
      runner_ = &seat;
    break;
  case RoomTurn::Park:
    Park(seat, stack);
    break;
  case RoomTurn::GoOnAlone:
    if (runner_ == nullptr) {
      runner_ = &seat;
      if (seat.MayGiveBack)
        KeepWhatItHolds(seat);
    }
    Wake();
    break;
  case RoomTurn::GiveBack:
    if (GiveBack(seat, stack)) {
      seat.Seen = roomEvents_;
      seat.GaveBackSinceTriedAlone = true;
    }
    break;
  case RoomTurn::GiveBackQueued:
    queueGivenBack_ = true;
    if (GiveBackQueued())
      seat.Seen = roomEvents_;
    break;
  case RoomTurn::TryAgain:
  case RoomTurn::EndRun:
  case RoomTurn::Wait:
    break;
  }
  return turn;
}

bool Room::EndWait(RoomSeat& seat, RoomTurn last) {
  seat.InRoom = false;
  if (seat.Parked) {
    seat.Parked = false;
    --parked_;
  }
  if (seat.MayGiveBack) {
    seat.MayGiveBack = false;
    --mayGiveBack_;
  }
  --waitingForRoom_;
  return last != RoomTurn::EndRun;
}

bool Room::PassTurnInward(RoomSeat& seat, RoomSeat& alone, ListingStack& aloneStack) {
  // The one alone must have been woken: one that sleeps unwoken would
  // sleep on threads too.
  if (!seat.Parked || runner_ != &alone || alone.SleptAt == wakes_)
    return false;
  // It parks in its stead, giving back what it kept to go on alone.
  if (alone.MayGiveBack)
    KeepWhatItHolds(alone);
  if (alone.CanGiveBack && aloneStack.GiveBack())
    ++roomEvents_;
  ++parked_;
  alone.Parked = true;
  runner_ = nullptr;
  Wake();
  return true;
}

bool Room::GiveBackQueued() {
  const bool gave = queue_.GiveBackQueued();
  if (gave) {
    ++roomEvents_;
    Wake();
  }
  return gave;
}

void Room::KeepWhatItHolds(RoomSeat& seat) {
  seat.MayGiveBack = false;
  --mayGiveBack_;
}

// While another walker goes on alone: the stack gives back what it holds,
// for that one's room, and the walker waits, without waking at each listing
// the other opens, until it is its turn (the one alone went idle) or the
// walk stops.
void Room::Park(RoomSeat& seat, ListingStack& stack) {
  KeepWhatItHolds(seat);
  if (stack.GiveBack())
    ++roomEvents_;
  // Woken even where it held nothing: with this one parked, the one alone
  // may now be the only walker with work, and must see that none can make
  // room but itself.
  Wake();
  ++parked_;
  seat.Parked = true;
}

bool Room::GiveBack(RoomSeat& seat, ListingStack& stack) {
  KeepWhatItHolds(seat);
  if (!stack.GiveBack())
    return false;
  // Room made, but the shortage goes on: walkers wait.
  ++roomEvents_;
  Wake();
  return true;
}

void Room::BeginShortage() {
  if (Short())
    return;
  short_.store(true, std::memory_order_relaxed);
  crew_.StopGrowing();
  // The least any stack can walk with: every walker gives up the levels it
  // can at its next open, which makes room for those that wait.
  shareCeiling_ = 2;
  share_.store(2, std::memory_order_relaxed);
  queueGivenBack_ = false;
  queue_.Recount(true);
}

// Under the lock, at each listing a walker opened or closed during a
// shortage (stacks that give back count their room events themselves, and
// are no step of the walk: walkedOn_ does not move for them): once no
// walker has waited for room over enough of them, the shortage is over. The
// hand-over comes back, and the share grows again, twice what it was at
// each calm spell, so that a limit lowered for good costs a few shortages,
// not one per open.
void Room::RoomEvent() {
  ++roomEvents_;
  ++walkedOn_;
  // Parked walkers wait for their turn, not for room: 200 of them woken at
  // each listing the one alone opens kept a processor busy.
  if (waitingForRoom_ > parked_)
    Wake();
  if (waitingForRoom_ > 0 || roomEvents_ - calmSince_ < calmEvents_)
    return;
  short_.store(false, std::memory_order_relaxed);
  shareCeiling_ = std::min(shareCeiling_ * 2, kMostListingsPerWalker);
  SetShare(crew_.Walkers());
  queue_.Recount(false);
}

void Room::RoomMade() {
  Locked held(lock_);
  if (Short())
    RoomEvent();
}

void Room::WalkerIdle(RoomSeat& seat) {
  // The one alone is done: a parked walker takes its turn.
  if (runner_ == &seat) {
    runner_ = nullptr;
    if (parked_ > 0)
      Wake();
  }
}

} // namespace tally
