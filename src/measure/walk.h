// walk.h: the walk of a directory tree, on one thread or on several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "measure/cluster.h"
#include "measure/usage.h"
#include "platform/platform.h"

namespace tally {

class WalkProgress;

// Picks one of `choices` (at least 1) things to run next: 0 to choices - 1.
using WalkSchedule = std::function<std::size_t(std::size_t choices)>;

struct WalkSettings {
  // The most threads a walk may use: 1 is the one-thread walk exactly,
  // 0 as many as the processors this process may run on (up to a ceiling).
  unsigned MostThreads = 1;
  // The walk starts on one thread and starts the others once it has met
  // this many entries or has run this long (by the platform's clock),
  // whichever comes first: a small tree never pays for starting them, and
  // a file system that waits in every call never walks on one thread for
  // long.
  std::uint64_t EntriesBeforeThreads = 2000;
  std::uint64_t MicrosecondsBeforeThreads = 10000;
  // Listings opened or closed with no walker waiting for room, after which
  // a shortage of descriptors is over: enough that a walker that waits sees
  // the room the others made before the hand-over takes descriptors again.
  // The program keeps the default; a test shortens it so that a small tree
  // sees a shortage end and another begin.
  std::uint64_t CalmRoomEvents = 64;
  // Set: no threads; the walkers run one step at a time on the calling
  // thread in the order this picks, so a test or a fuzzer can choose and
  // replay an interleaving.
  WalkSchedule Schedule;
  // Set: the walkers publish their sums there for the status line.
  WalkProgress* Progress = nullptr;
};

// The walkers an automatic walk starts with (fewer on fewer processors):
// few, since under Wine, where every file call waits for one server, two to
// four are the best and each thread more costs about 1 MiB; it grows from
// there while more pay (growth.h).
constexpr unsigned kStartingWalkers = 4;
// The most walkers an automatic walk grows to without a try, when those it
// started keep their processors busy: past it the measured warm walks
// gained nothing more (see bench/README.md). Tries add more while the rate
// rises.
constexpr unsigned kAutomaticThreadCeiling = 16;
// The most directory descriptors (or the like) one walker holds: more levels
// than ordinary trees have, so they never give one up.
constexpr std::size_t kMostListingsPerWalker = 256;

// The most threads any walk starts, whatever it is told.
constexpr unsigned kMostThreads = 256;

// Adds every file of the tree below `directoryPath` (which ends with the
// separator) into `record`, each rounded with `clusterSize`. Directories add
// nothing themselves; one that cannot be listed adds nothing and the walk
// goes on with its siblings. A directory reached again below itself, through
// a link or mount, is not entered a second time. However many threads walk,
// the sums are the same. Throws what the platform cannot survive.
void WalkDirectory(Platform& platform, const std::string& directoryPath, std::int32_t clusterSize,
                   TUsageRecord& record, const WalkSettings& settings = WalkSettings());

// The paths of a walk over many of them, such as a response file's lines.
class PathSource {
public:
  virtual ~PathSource() = default;
  // Replaces `path` with the next path; false when none is left. Called by
  // one walker at a time, on any of them; throws what ends the run (a
  // failed read).
  virtual bool NextPath(std::string& path) = 0;
};

// Measures every path that `source` gives, as MeasurePath does (each with
// its own volume's cluster size, from `sizes`), and adds them all into
// `totals`. Several paths are measured at once, each on one of the walk's
// walkers, and a directory's tree is shared between them as one tree's is:
// the paths in flight are never more than a few per walker and the
// directories queued for them, however long the source. The sums do not depend on the
// order. Throws what the source or the platform cannot survive; nothing is
// added then.
void WalkPaths(Platform& platform, PathSource& source, ClusterSizes& sizes, TUsageRecord& totals,
               const WalkSettings& settings);

} // namespace tally
