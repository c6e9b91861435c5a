// room_rules.h: what a walker that waits for a descriptor does next, decided
// from what the walkers are doing while the system has none to give.
//
// A pure decision: the room (room.h) gathers the view under the walk's lock
// and carries the answer out, on threads and in a schedule alike; only how a
// walker sleeps differs (threads wait on the lock, a schedule runs the other
// walkers' steps).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tally {

// Who goes on alone once every walker with work waited for room.
enum class AloneWalker : std::uint8_t { None, This, Another };

// What the walker that asks sees.
struct RoomView {
  bool Stopped = false; // the walk has ended (an error, or all done)
  // This walker gave back all it held and waits for its turn to go on alone.
  bool Parked = false;
  // This walker's stack can give back what it holds, and has not yet.
  bool MayGiveBack = false;
  AloneWalker Alone = AloneWalker::None;
  // A listing was opened or closed since this walker began to wait (or
  // last gave back itself): it may find room now.
  bool RoomEventSeen = false;
  std::size_t Waiting = 0; // walkers waiting for room, this one and the parked ones included
  std::size_t Busy = 0;    // walkers with work: a listing open, or a path taken
  bool QueueEmpty = true;  // no directory is queued for an idle walker
  std::size_t Idle = 0;    // walkers with no work, that would take a queued directory
  // Waiting walkers but this one whose stacks can give back.
  std::size_t OthersMayGiveBack = 0;
  // Queued directories may still hold descriptors to give back.
  bool QueueMayGiveBack = false;
  // This walker tried again alone and no walker has opened or closed a
  // listing since: trying once more finds what it found then.
  bool TriedAloneSinceWalkMoved = false;
  // It gave back what it held since that try (the room it made itself is
  // untried), and has not tried once more for that with the walk where it
  // is now.
  bool GaveBackSinceTriedAlone = false;
};

// The walker's next turn. The first four end its wait.
enum class RoomTurn : std::uint8_t {
  TryAgain,       // room may have been made: open again
  TryAgainAlone,  // none can make room, but what closed before the shortage was seen may have
  TakeTurnAlone,  // parked, and the one alone is done: go on alone now
  EndRun,         // no walker can make room: the run ends (or has ended)
  Park,           // another goes on alone: give back all, wait for its turn
  GoOnAlone,      // be the one alone (unless another is), wake those that can give back, wait
  GiveBack,       // none but this one can make room: give back all, ask again
  GiveBackQueued, // the queued directories give back their descriptors, ask again
  Wait,           // sleep until woken, then ask again
};

// True for the turns after which the walker's wait is over.
constexpr bool EndsTheWait(RoomTurn turn) {
  return turn == RoomTurn::TryAgain || turn == RoomTurn::TryAgainAlone ||
         turn == RoomTurn::TakeTurnAlone || turn == RoomTurn::EndRun;
}

RoomTurn NextRoomTurn(const RoomView& view);

} // namespace tally
