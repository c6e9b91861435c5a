// path_feed.h: the paths of a walk over many of them (a response file's
// lines), handed to the walkers a few at a time.
//
// Walkers take the next path whenever no directory is queued for them: each
// measures it as MeasurePath does up to the walk (a plain file counted at
// once) and walks a directory as its top, with that path's own cluster
// size, handing subdirectories over as in any walk. Paths are read only as
// walkers take them (one at a time, or a few while walkers would queue for
// the reader), so the paths in flight are never more than a few per walker
// and the directories queued for them.
//
// Locking: the source and what it gave so far are guarded by the feed's own
// lock, so that reading a line never holds up the walk's lock; whether paths
// are left is guarded by the walk's lock (work_sharing.h). The counts of the
// paths measured are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "measure/measure_path.h"
#include "measure/walk.h"
#include "platform/threads.h"

namespace tally {

class Walker;

// The paths one walker took at once and has not all measured yet, and what
// it found for the last: kept, so that their buffers serve every path it
// takes.
struct HeldPaths {
  std::vector<std::string> Paths;
  std::size_t Next = 0;
  std::size_t Held = 0;
  std::size_t PerTake = 1;
  MeasuredTop Top;
  bool Holds() const { return Next < Held; }
};

class PathFeed {
public:
  PathFeed(Platform& platform, WorkLock& walkLock, WalkProgress* progress)
      : platform_(platform), walkLock_(walkLock), progress_(progress) {}

  void Begin(PathSource& source, ClusterSizes& sizes);
  // Under the walk's lock: the source may give more paths.
  bool Left() const { return left_; }

  // Takes `held`'s next path (from those it holds, or more from the source)
  // and measures it up to its walk into `held.Top`, adding a plain file to
  // `walk`; `timed` counts the time its tests took. False when no path was
  // left. Throws what the source throws.
  bool MeasureNext(HeldPaths& held, Walker& walk, bool timed);
  // Under the walk's lock, at each look whether more walkers pay: true when
  // paths are left and those measured since the last look took long enough
  // each to be waiting in the file system.
  bool WaitedLately();

private:
  bool Take(HeldPaths& held, Walker& walk);

  Platform& platform_;
  WorkLock& walkLock_;
  WalkProgress* const progress_;
  PathSource* source_ = nullptr;
  ClusterSizes* sizes_ = nullptr;
  WorkLock lock_;
  bool ended_ = false;    // under lock_: the source gave its last
  std::size_t taken_ = 0; // under lock_: the lines taken so far
  bool left_ = false;     // under the walk's lock
  // Paths measured while the walk may grow, since it last looked, and the
  // time their tests took.
  std::atomic<std::uint64_t> measured_{0};
  std::atomic<std::uint64_t> microseconds_{0};
};

} // namespace tally
