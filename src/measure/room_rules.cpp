// room_rules.cpp: the turns of the walkers that wait for room.
#include "measure/room_rules.h"

namespace tally {
namespace {

// Every walker with work waits, and no idle one can take a queued directory
// (and with it a descriptor off the queue): no step of any walker will open
// or close a listing.
bool NoRoomToBeMade(const RoomView& view) {
  return view.Waiting >= view.Busy && (view.QueueEmpty || view.Idle == 0);
}

} // namespace

RoomTurn NextRoomTurn(const RoomView& view) {
  if (view.Parked) {
    if (view.Stopped)
      return RoomTurn::EndRun;
    return view.Alone == AloneWalker::Another ? RoomTurn::Wait : RoomTurn::TakeTurnAlone;
  }
  // Another walker goes on alone: this one gives back and waits its turn,
  // even where room was made meanwhile, as trying again beside the one
  // alone takes the descriptors it needs (two walkers with two free took
  // one each, turn about, for ever).
  if (view.MayGiveBack && view.Alone == AloneWalker::Another)
    return RoomTurn::Park;
  if (view.RoomEventSeen)
    return RoomTurn::TryAgain;
  if (view.Stopped)
    return RoomTurn::EndRun;
  if (!NoRoomToBeMade(view))
    return RoomTurn::Wait;
  // Every walker with work waits. This one goes on alone, as one thread
  // would, while the others that can give back all they hold and wait their
  // turn: were they all to try again at once, each finding its levels again
  // by name, they would take the few descriptors from one another level by
  // level and none would get far (a livelock). One that cannot give back
  // wakes those that can; where none but this one can, it gives back
  // itself; the run ends only when none can.
  if (view.OthersMayGiveBack > 0)
    return RoomTurn::GoOnAlone;
  if (view.MayGiveBack)
    return RoomTurn::GiveBack;
  if (view.QueueMayGiveBack)
    return RoomTurn::GiveBackQueued;
  // What the others closed before the shortage was seen made no room
  // event: once more, but only after the walk has moved since the last try
  // (not once a walk: a limit lowered to two free descriptors under threads
  // ended the run where one thread counts), or after this one gave back
  // since (the one alone that kept its listings and tried in vain finds
  // room in what it holds: an adopted top, which its share cannot give up,
  // and one level below at limit 2).
  return view.TriedAloneSinceWalkMoved && !view.GaveBackSinceTriedAlone ? RoomTurn::EndRun
                                                                        : RoomTurn::TryAgainAlone;
}

} // namespace tally
