// win32_threads_test.cpp: the Windows lock's waits, whose events are made
// once and kept for the next waiters: a kept event never wakes a later
// waiter by itself, and every wake-up still reaches its waiter.
#include "platform/threads.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace tally {
namespace {

// Two threads hand a turn to each other, each waiting for its own.
struct Turns {
  WorkLock lock;
  int turn = 0; // even: the first thread's, odd: the second's
  int last = 0;
};

// Takes every turn of `parity` (0 or 1) until the last.
void TakeTurns(Turns& t, int parity) {
  Locked held(t.lock);
  while (t.turn < t.last) {
    if (t.turn % 2 == parity) {
      ++t.turn;
      t.lock.WakeAll();
    } else {
      t.lock.Wait();
    }
  }
}

void TakeOddTurns(void* turns) {
  TakeTurns(*static_cast<Turns*>(turns), 1);
}

TEST(Win32Threads, ThousandsOfWaitsOnKeptEventsEachGetTheirWakeUp) {
  Turns turns;
  turns.last = 4000;
  ThreadGroup threads;
  ASSERT_TRUE(threads.Start(TakeOddTurns, &turns));
  TakeTurns(turns, 0);
  threads.JoinAll();
  EXPECT_EQ(turns.turn, turns.last);
}

struct LateWake {
  WorkLock lock;
  bool waiting = false;    // under the lock: the waiter began its first wait
  bool firstEnded = false; // under the lock: and came back from it
  DWORD secondWait = 0;    // milliseconds
};

void WaitTwice(void* late) {
  LateWake& w = *static_cast<LateWake*>(late);
  Locked held(w.lock);
  w.waiting = true;
  w.lock.WaitFor(50 * 1000);
  w.firstEnded = true;
  const DWORD before = GetTickCount();
  w.lock.WaitFor(400 * 1000);
  w.secondWait = GetTickCount() - before;
}

// A wake-up given after a timed wait's time ran out, while the waiter
// waited to take the lock again, sets the event that it keeps: unset
// before it is kept, it does not end the next wait at once.
TEST(Win32Threads, WakeUpAfterATimedWaitRanOutDoesNotEndTheNextWait) {
  LateWake late;
  ThreadGroup threads;
  ASSERT_TRUE(threads.Start(WaitTwice, &late));
  bool woken = false, missed = false;
  while (!woken && !missed) {
    {
      Locked held(late.lock);
      missed = late.firstEnded;
      if (late.waiting && !missed) {
        Sleep(200); // the first wait runs out meanwhile
        late.lock.WakeOne();
        woken = true;
      }
    }
    Sleep(1);
  }
  threads.JoinAll();
  if (missed)
    GTEST_SKIP() << "the first wait ended before this thread took the lock";
  EXPECT_GE(late.secondWait, 300u);
}

} // namespace
} // namespace tally
