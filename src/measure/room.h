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
// grow again step by step.
//
// Locking: the flag and the share are atomics, written under the walk's lock
// (work_sharing.h) and read by the walkers without it; everything else, the
// walkers' seats included, is guarded by the walk's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "measure/walk.h"
#include "platform/threads.h"

namespace tally {

class Crew;
class WalkQueue;

// One walker's part in a shortage.
struct RoomSeat {
  bool WaitingForRoom = false; // the schedule's walkers only
  // Where the walk had got to (walked on) when it last tried again though
  // no other walker could make room (what they closed before the shortage
  // was seen made no room event): once more only after a walker has opened
  // or closed a listing since, not for its own giving back.
  std::uint64_t TriedAloneAt = ~std::uint64_t{0};
  // Waits for room now where its stack can give back what it holds, and
  // has not yet been asked to.
  bool MayGiveBack = false;
};

class Room {
public:
  Room(Platform& platform, WorkLock& lock, WalkQueue& queue, Crew& crew,
       const std::atomic<bool>& stopped)
      : platform_(platform), lock_(lock), queue_(queue), crew_(crew), stopped_(stopped) {}

  // Without the lock.
  bool Short() const { return short_.load(std::memory_order_relaxed); }
  std::size_t Share() const { return share_.load(std::memory_order_relaxed); }

  // The one walker's share as the walk begins.
  void SetFirstShare();
  // Splits the budget between `walkers`.
  void SetShare(std::size_t walkers);

  // On the walker's own thread, with its stack's room asked for: waits until
  // another walker may have made room (true) or none can (false).
  bool Wait(RoomSeat& seat, ListingStack& stack, bool canGiveBack);

  // After each listing a walker opened or closed; takes the lock while short.
  void RoomMade();
  // Under the lock, at a listing opened or closed while short.
  void RoomEvent();
  // Under the lock: the walker of `seat` has no listing open now.
  void WalkerIdle(RoomSeat& seat);

  // For the schedule's walkers, which wait by running the others' steps.
  void BeginScheduledWait(RoomSeat& seat, bool canGiveBack);
  void EndScheduledWait(RoomSeat& seat);
  std::uint64_t Events() const { return roomEvents_; }
  // Under the lock, when no room can be made otherwise: has `stack` give
  // back what it holds; false when it held nothing.
  bool GiveBack(RoomSeat& seat, ListingStack& stack);
  // Under the lock: the directories queued for walkers that are all busy
  // close their descriptors, to be found again by name when taken.
  bool GiveBackQueued();

private:
  void BeginShortage();
  bool NoRoomToBeMade() const;
  void KeepWhatItHolds(RoomSeat& seat);
  bool Park(RoomSeat& seat, ListingStack& stack);
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

  Platform& platform_;
  WorkLock& lock_;
  WalkQueue& queue_;
  Crew& crew_;
  const std::atomic<bool>& stopped_;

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
  // The most a stack's share may be: lowered to the least by a shortage,
  // doubled at each calm spell after it.
  std::size_t shareCeiling_ = kMostListingsPerWalker;
};

} // namespace tally
