// room.h: the parallel walk's descriptors: how many each walker's stack may
// hold, and what the walkers do when the system has none to give.
//
// The budget is split between the walkers' stacks, with one descriptor kept
// for each directory that can wait in the queue; each walker applies a new
// share at its next open. When the system has no descriptor to give, the
// walk stops handing over, lowers every stack's share to the least, lets the
// queue drain and has the walker that waits try again whenever another has
// opened or closed a listing. When every walker with work waits for room,
// walkers give back all they hold (to find it again by name later), one
// after the other, until what is left is what one thread would hold; only
// then, and when no queued directory can still be taken, is the run given
// up. Once the walkers have opened and closed listings for a while with none
// waiting, the shortage is over: the hand-over comes back, and the shares
// grow again step by step. What a waiting walker does next is one decision
// (room_rules.h), the same on threads and in a schedule.
//
// Locking: the flag and the share are atomics, written under the walk's lock
// (work_sharing.h) and read by the walkers without it; everything else, the
// walkers' seats included, is guarded by the walk's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "measure/room_rules.h"
#include "measure/walk.h"
#include "platform/threads.h"

namespace tally {

class Crew;
class WalkQueue;

// One walker's part in a shortage.
struct RoomSeat {
  // The schedule's walkers only: waits for room (and is no walker to step),
  // sleeps in it, and the room's wakes when it began to sleep.
  bool WaitingForRoom = false;
  bool CanGiveBack = false;
  bool Asleep = false;
  std::uint64_t SleptAt = 0;
  std::uint64_t Seen = 0; // the room events when it began to wait or last gave back
  bool InRoom = false;    // between the start of its wait and the end
  // Where the walk had got to (walked on) when it last tried again though
  // no other walker could make room (what they closed before the shortage
  // was seen made no room event): once more only after a walker has opened
  // or closed a listing since, not for its own giving back.
  std::uint64_t TriedAloneAt = ~std::uint64_t{0};
  // Gave back since then, and where the walk had got to when it last tried
  // once more for having given back: once per place of the walk, so that
  // finding its listings again and giving them back cannot go on for ever.
  bool GaveBackSinceTriedAlone = false;
  std::uint64_t TriedForGivingBackAt = ~std::uint64_t{0};
  // Waits for room now where its stack can give back what it holds, and
  // has not yet been asked to.
  bool MayGiveBack = false;
  // Gave back all it held and waits for its turn to go on alone.
  bool Parked = false;
};

class Room {
public:
  // `calmEvents`: the calm spell that ends a shortage (WalkSettings).
  Room(Platform& platform, WorkLock& lock, WalkQueue& queue, Crew& crew,
       const std::atomic<bool>& stopped, std::uint64_t calmEvents)
      : platform_(platform), lock_(lock), queue_(queue), crew_(crew), stopped_(stopped),
        calmEvents_(calmEvents) {}

  // Without the lock.
  bool Short() const { return short_.load(std::memory_order_relaxed); }
  std::size_t Share() const { return share_.load(std::memory_order_relaxed); }

  // The one walker's share as the walk begins.
  void SetFirstShare();
  // Splits the budget between `walkers`.
  void SetShare(std::size_t walkers);

  // With the walker's stack's room asked for: waits until another walker
  // may have made room (true) or none can (false), taking the turns the
  // room's rules (room_rules.h) give it. Takes the lock; `sleep`, called
  // with it held, returns once the walker may have been woken: on threads
  // it waits on the lock, in a schedule it runs the other walkers' steps.
  template <typename Sleep>
  bool Wait(RoomSeat& seat, ListingStack& stack, bool canGiveBack, Sleep sleep) {
    Locked held(lock_);
    if (!seat.InRoom)
      Enter(seat, canGiveBack);
    RoomTurn turn = TakeTurn(seat, stack);
    for (; !EndsTheWait(turn); turn = TakeTurn(seat, stack)) {
      if (Sleeps(turn))
        sleep();
    }
    return EndWait(seat, turn);
  }
  // Under the lock: the walker's next turn, carried out. A turn that would
  // end its wait is left undone where `mayEnd` is false: in a schedule, a
  // walker that waits further up the thread's calls takes its turns there
  // while the one that runs now sleeps, and ends its wait only once
  // control is back with it.
  RoomTurn TakeTurn(RoomSeat& seat, ListingStack& stack, bool mayEnd = true);
  // Under the lock: the walker begins its wait (Wait does, where it has not).
  void Enter(RoomSeat& seat, bool canGiveBack);
  static bool Sleeps(RoomTurn turn) {
    return turn == RoomTurn::Wait || turn == RoomTurn::GoOnAlone;
  }
  // Under the lock: how many times walkers that wait for room were woken.
  std::uint64_t Wakes() const { return wakes_; }
  // Under the lock, in a schedule, where no walker can run and `alone`, the
  // one alone, woken, waits further up the thread's calls than the parked
  // `seat`: the two change places, `alone` giving back what it kept, and the
  // turn to go on alone passes to `seat`, whose wait can end first. False
  // where `seat` is not parked or the one alone was not woken.
  bool PassTurnInward(RoomSeat& seat, RoomSeat& alone, ListingStack& aloneStack);
  const RoomSeat* Alone() const { return runner_; }

  // After each listing a walker opened or closed; takes the lock while short.
  void RoomMade();
  // Under the lock, at a listing opened or closed while short.
  void RoomEvent();
  // Under the lock: the walker of `seat` has no listing open now.
  void WalkerIdle(RoomSeat& seat);

private:
  RoomView ViewOf(const RoomSeat& seat) const;
  bool EndWait(RoomSeat& seat, RoomTurn last);
  void BeginShortage();
  void KeepWhatItHolds(RoomSeat& seat);
  void Park(RoomSeat& seat, ListingStack& stack);
  // When no room can be made otherwise: has `stack` give back what it
  // holds; false when it held nothing.
  bool GiveBack(RoomSeat& seat, ListingStack& stack);
  // The directories queued for walkers that are all busy
  // close their descriptors, to be found again by name when taken.
  bool GiveBackQueued();
  // Wakes the walkers that sleep on the lock, counting it for a schedule.
  void Wake() {
    ++wakes_;
    lock_.WakeAll();
  }
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

  Platform& platform_;
  WorkLock& lock_;
  WalkQueue& queue_;
  Crew& crew_;
  const std::atomic<bool>& stopped_;
  const std::uint64_t calmEvents_;

  // Read by every walker at every open.
  alignas(64) std::atomic<bool> short_{false}; // descriptors have run out somewhere
  std::atomic<std::size_t> share_{0};
  alignas(64) std::size_t waitingForRoom_ = 0;
  std::size_t mayGiveBack_ = 0; // waiting walkers with MayGiveBack
  // Once every walker with work waited for room: the one that goes on
  // alone while those parked (gave back all, wait for their turn) wait.
  RoomSeat* runner_ = nullptr;
  std::size_t parked_ = 0;
  std::uint64_t roomEvents_ = 0; // listings opened or closed while short
  // Of them, those the walkers opened or closed as they walked on (not a
  // stack giving back what it held).
  std::uint64_t walkedOn_ = 0;
  std::uint64_t calmSince_ = 0; // roomEvents_ when a walker last waited
  std::uint64_t wakes_ = 0;
  // The queued directories gave back their descriptors in this shortage
  // (none is queued while it lasts).
  bool queueGivenBack_ = false;
  // The most a stack's share may be: lowered to the least by a shortage,
  // doubled at each calm spell after it.
  std::size_t shareCeiling_ = kMostListingsPerWalker;
};

} // namespace tally
