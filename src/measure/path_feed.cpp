// path_feed.cpp: paths taken from the source a few at a time and measured
// up to their walks.
#include "measure/path_feed.h"

#include <algorithm>

#include "measure/progress.h"
#include "measure/walker.h"

namespace tally {
namespace {

// The most paths a walker takes from the source at once: enough that the
// walkers of a list that measures fast (warm, local) rarely find its reader
// busy, few enough that the paths in flight stay a small window.
constexpr std::size_t kMostPathsPerTake = 16;
// A path whose tests take this long on average waits in the file system:
// a warm local stat takes microseconds, one on the benchmark's waiting file
// system (0.5 ms a call) over 1 ms. Counted by its tests alone, a warm
// local list of 1,000,000 lines grew to 256 walkers on a loaded machine (5
// MiB, no faster); with it, it keeps its first walkers (2 MiB).
constexpr std::uint64_t kWaitingPathMicroseconds = 200;

} // namespace

void PathFeed::Begin(PathSource& source, ClusterSizes& sizes) {
  source_ = &source;
  sizes_ = &sizes;
  left_ = true;
}

// A walker that finds another reading takes twice as many paths next time,
// so that the walkers of a list that measures fast do not queue for its
// reader (measured: 1,000,000 warm local lines on 15 walkers, 1.1 s and
// 130,000 waits a path at a time, 0.75 s and 75,000 waits up to 16 at a
// time); one that finds the reader free takes half as many, so that the
// paths of a list that waits are spread over all the walkers.
bool PathFeed::Take(HeldPaths& held, Walker& walk) {
  // What the walker measured before, for a status line drawn while it
  // waits for the list.
  walk.PublishProgress();
  const bool waited = !lock_.TryLock();
  if (waited)
    lock_.Lock();
  held.PerTake = waited ? std::min(held.PerTake * 2, kMostPathsPerTake)
                        : std::max<std::size_t>(held.PerTake / 2, 1);
  if (held.Paths.size() < held.PerTake)
    held.Paths.resize(held.PerTake);
  std::size_t count = 0;
  try {
    while (count < held.PerTake && !ended_) {
      if (source_->NextPath(held.Paths[count]))
        ++count;
      else
        ended_ = true;
    }
    taken_ += count;
    if (count > 0 && progress_ != nullptr)
      progress_->TakeLine(taken_);
  } catch (...) {
    lock_.Unlock();
    throw;
  }
  const bool ended = ended_;
  lock_.Unlock();
  held.Next = 0;
  held.Held = count;
  if (ended) {
    Locked walkHeld(walkLock_);
    left_ = false;
  }
  return count > 0;
}

bool PathFeed::MeasureNext(HeldPaths& held, Walker& walk, bool timed) {
  if (!held.Holds() && !Take(held, walk))
    return false;
  const std::string& path = held.Paths[held.Next++];
  const std::uint64_t began = timed ? platform_.MonotonicMicroseconds() : 0;
  MeasureTop(platform_, path, *sizes_, held.Top);
  if (timed) {
    const std::uint64_t now = platform_.MonotonicMicroseconds();
    microseconds_.fetch_add(now > began ? now - began : 0, std::memory_order_relaxed);
    measured_.fetch_add(1, std::memory_order_relaxed);
  }
  walk.Add(held.Top.File);
  return true;
}

// Paths count as work that waits for walkers only while measuring one takes
// long, as where the file system waits: measured fast (a warm local list)
// they keep the walkers on the processors, and where the process gets too
// little of those (a loaded machine) more walkers would only queue for the
// list's reader.
bool PathFeed::WaitedLately() {
  const std::uint64_t measured = measured_.exchange(0, std::memory_order_relaxed);
  const std::uint64_t took = microseconds_.exchange(0, std::memory_order_relaxed);
  return left_ && took >= measured * kWaitingPathMicroseconds;
}

} // namespace tally
