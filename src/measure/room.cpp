// room.cpp: the descriptor budget's shares, and the walkers' turns while
// the system has no descriptor to give.
#include "measure/room.h"

#include <algorithm>

#include "measure/crew.h"
#include "measure/walk_queue.h"

namespace tally {
namespace {

// Listings opened or closed with no walker waiting for room, after which a
// shortage of descriptors is over: enough that a walker that waits sees the
// room the others made before the hand-over takes descriptors again.
constexpr std::uint64_t kCalmRoomEvents = 64;

} // namespace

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

bool Room::NoRoomToBeMade() const {
  return waitingForRoom_ >= queue_.Busy() && (queue_.Empty() || queue_.Idle() == 0);
}

bool Room::Wait(RoomSeat& seat, ListingStack& stack, bool canGiveBack) {
  Locked held(lock_);
  BeginShortage();
  ++waitingForRoom_;
  seat.MayGiveBack = canGiveBack;
  mayGiveBack_ += canGiveBack ? 1 : 0;
  std::uint64_t seen = roomEvents_;
  calmSince_ = seen;
  bool room = true;
  for (;;) {
    // Another walker goes on alone: this one gives back and waits its turn,
    // even where room was made meanwhile, as trying again beside the one
    // alone takes the descriptors it needs (two walkers with two free took
    // one each, turn about, for ever).
    if (seat.MayGiveBack && runner_ != nullptr && runner_ != &seat) {
      KeepWhatItHolds(seat);
      room = Park(seat, stack);
      break;
    }
    if (roomEvents_ != seen)
      break;
    if (Stopped()) {
      room = false;
      break;
    }
    if (NoRoomToBeMade()) {
      // Every walker with work waits. This one goes on alone, as one thread
      // would, while the others that can give back all they hold and wait
      // their turn: were they all to try again at once, each finding its
      // levels again by name, they would take the few descriptors from one
      // another level by level and none would get far (a livelock). One
      // that cannot give back wakes those that can; where none but this
      // one can, it gives back itself; the run ends only when none can.
      const std::size_t others = mayGiveBack_ - (seat.MayGiveBack ? 1 : 0);
      if (others > 0) {
        if (runner_ == nullptr) {
          runner_ = &seat;
          if (seat.MayGiveBack)
            KeepWhatItHolds(seat);
        }
        lock_.WakeAll();
        lock_.Wait();
        continue;
      }
      if (seat.MayGiveBack) {
        if (GiveBack(seat, stack))
          seen = roomEvents_;
        continue;
      }
      if (GiveBackQueued()) {
        seen = roomEvents_;
        continue;
      }
      room = seat.TriedAloneAt != walkedOn_;
      seat.TriedAloneAt = walkedOn_;
      break;
    }
    lock_.Wait();
  }
  if (seat.MayGiveBack) {
    seat.MayGiveBack = false;
    --mayGiveBack_;
  }
  --waitingForRoom_;
  return room;
}

void Room::BeginScheduledWait(RoomSeat& seat, bool canGiveBack) {
  Locked held(lock_);
  BeginShortage();
  calmSince_ = roomEvents_;
  seat.MayGiveBack = canGiveBack;
  mayGiveBack_ += canGiveBack ? 1 : 0;
}

void Room::EndScheduledWait(RoomSeat& seat) {
  Locked held(lock_);
  if (seat.MayGiveBack) {
    seat.MayGiveBack = false;
    --mayGiveBack_;
  }
}

bool Room::GiveBackQueued() {
  const bool gave = queue_.GiveBackQueued();
  if (gave) {
    ++roomEvents_;
    lock_.WakeAll();
  }
  return gave;
}

void Room::KeepWhatItHolds(RoomSeat& seat) {
  seat.MayGiveBack = false;
  --mayGiveBack_;
}

// Under the lock, while another walker goes on alone: the stack gives back
// what it holds, for that one's room, and the walker waits, without waking
// at each listing the other opens, until it is its turn (the one alone went
// idle) or the walk stops. True when it may try again.
bool Room::Park(RoomSeat& seat, ListingStack& stack) {
  if (stack.GiveBack())
    ++roomEvents_;
  // Woken even where it held nothing: with this one parked, the one alone
  // may now be the only walker with work, and must see that none can make
  // room but itself.
  lock_.WakeAll();
  ++parked_;
  while (!Stopped() && runner_ != nullptr && runner_ != &seat)
    lock_.Wait();
  --parked_;
  if (Stopped())
    return false;
  runner_ = &seat;
  return true;
}

bool Room::GiveBack(RoomSeat& seat, ListingStack& stack) {
  KeepWhatItHolds(seat);
  if (!stack.GiveBack())
    return false;
  // Room made, but the shortage goes on: walkers wait.
  ++roomEvents_;
  lock_.WakeAll();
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
    lock_.WakeAll();
  if (waitingForRoom_ > 0 || roomEvents_ - calmSince_ < kCalmRoomEvents)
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
      lock_.WakeAll();
  }
}

} // namespace tally
