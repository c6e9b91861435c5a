// room_rules_test.cpp: what a walker that waits for a descriptor does next,
// for the views the walkers' shortages give.
#include "measure/room_rules.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

using Turn = RoomTurn;
constexpr AloneWalker kNone = AloneWalker::None;
constexpr AloneWalker kThis = AloneWalker::This;
constexpr AloneWalker kAnother = AloneWalker::Another;

TEST(NextRoomTurn, AnswersEveryViewOfAShortage) {
  // The view's fields in order: stopped, parked, may give back, who is
  // alone, room event seen, waiting, busy, queue empty, idle, others that
  // may give back, queue may give back, tried alone since the walk moved,
  // gave back since it tried alone.
  struct Case {
    const char* walkers;
    RoomView view;
    Turn expected;
  };
  // In each, 2 or 3 walkers; "all wait" is Waiting >= Busy with no queued
  // directory an idle walker could take.
  const Case cases[] = {
      // Room may come from a walker that still walks.
      {"another walks on",
       {false, false, true, kNone, false, 1, 2, true, 0, 0, false, false},
       Turn::Wait},
      {"another walked on and closed one",
       {false, false, true, kNone, true, 1, 2, true, 0, 0, false, false},
       Turn::TryAgain},
      {"an idle walker takes a queued directory",
       {false, false, true, kNone, false, 2, 2, false, 1, 1, true, false},
       Turn::Wait},
      {"stopped", {true, false, true, kNone, false, 2, 2, true, 0, 1, false, false}, Turn::EndRun},
      {"stopped, but room was seen first",
       {true, false, false, kNone, true, 2, 2, true, 0, 0, false, false},
       Turn::TryAgain},
      // All wait: one goes on alone, the others give back and park.
      {"all wait, another can give back",
       {false, false, true, kNone, false, 2, 2, true, 0, 1, false, false},
       Turn::GoOnAlone},
      {"all wait, this one cannot give back",
       {false, false, false, kNone, false, 2, 2, true, 0, 1, false, false},
       Turn::GoOnAlone},
      {"all wait, this one already alone",
       {false, false, false, kThis, false, 3, 3, true, 0, 1, false, false},
       Turn::GoOnAlone},
      {"another alone",
       {false, false, true, kAnother, false, 2, 2, true, 0, 0, false, false},
       Turn::Park},
      {"another alone, room made meanwhile",
       {false, false, true, kAnother, true, 2, 2, true, 0, 0, false, false},
       Turn::Park},
      {"another alone, stopped",
       {true, false, true, kAnother, false, 2, 2, true, 0, 0, false, false},
       Turn::Park},
      {"another alone, this one cannot give back",
       {false, false, false, kAnother, true, 2, 2, true, 0, 0, false, false},
       Turn::TryAgain},
      // Parked: waits for the one alone to be done.
      {"parked, the one alone walks",
       {false, true, false, kAnother, true, 1, 2, true, 0, 0, false, false},
       Turn::Wait},
      {"parked, the one alone is done",
       {false, true, false, kNone, false, 1, 1, true, 0, 0, false, false},
       Turn::TakeTurnAlone},
      {"parked, stopped",
       {true, true, false, kAnother, false, 1, 2, true, 0, 0, false, false},
       Turn::EndRun},
      // None but this one can make room.
      {"all wait, only this one can give back",
       {false, false, true, kNone, false, 2, 2, true, 0, 0, false, false},
       Turn::GiveBack},
      {"alone, the queue holds descriptors",
       {false, false, false, kNone, false, 1, 1, false, 0, 0, true, false},
       Turn::GiveBackQueued},
      {"alone, queued directories and an idle walker",
       {false, false, false, kNone, false, 1, 1, false, 1, 0, true, false},
       Turn::Wait},
      {"alone, nothing to give back",
       {false, false, false, kNone, false, 1, 1, true, 0, 0, false, false},
       Turn::TryAgainAlone},
      {"alone, tried alone and the walk has not moved",
       {false, false, false, kNone, false, 1, 1, true, 0, 0, false, true},
       Turn::EndRun},
      {"alone, tried alone in vain, then gave back what it kept",
       {false, false, false, kThis, false, 2, 2, true, 0, 0, false, true, true},
       Turn::TryAgainAlone},
      {"alone, queue given back, tried",
       {false, false, false, kNone, false, 1, 1, false, 0, 0, false, true},
       Turn::EndRun},
      {"alone with paths: a walker between paths holds none",
       {false, false, false, kNone, false, 1, 2, true, 0, 0, false, true},
       Turn::Wait},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NextRoomTurn(c.view), c.expected) << c.walkers;
}

} // namespace
} // namespace tally
