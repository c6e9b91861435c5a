// shared_stats.h: the stats of one read of a long listing, taken in chunks
// by the walker that lists it and by idle walkers at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace tally {

// What looking up one entry of a listing found.
struct EntryStat {
  enum class Found : std::uint8_t { NotAsked, Gone, Directory, Other };
  Found What = Found::NotAsked;
  std::int64_t Size = 0;
  std::uint64_t Device = 0;
};

// Looks `name` up in the open directory `fd` without following a link: one
// fstatat. Gone when the entry is no longer there (or cannot be asked).
void StatEntry(int fd, const char* name, EntryStat* stat);

// A batch of records of one directory, in listing order, whose stats any
// number of threads take a chunk at a time (SharedWork) while its owner
// offers it; the owner then delivers them in order. Its arrays are made
// once, so a batch costs no allocation, and hold at most one read of a
// listing's worth of records.
class SharedStats final : public SharedWork {
public:
  SharedStats();

  // Starts an empty batch of records of the directory `fd`.
  void Begin(int fd);
  // True when one more record of any name might not fit.
  bool Full() const;
  void Add(const char* name, bool listedAsDirectory);
  // Records added that need a stat.
  std::size_t ToAsk() const { return toAsk_; }

  // Stats the next chunk of records not yet taken (a directory's record
  // needs none); returns how many records it took, 0 when none was left.
  std::size_t DoSome() override;

  // The next record in listing order and what its stat found (Directory,
  // unasked, when the listing said so); false once all are delivered.
  // Only after every stat was taken.
  bool Next(const char** name, EntryStat* stat);
  bool HasNext() const { return delivered_ < records_.size(); }
  void Clear();

private:
  struct Record {
    std::uint32_t NameAt = 0; // into names_
    EntryStat Stat;
  };

  int fd_ = -1;
  std::vector<char> names_; // each name and its zero byte
  std::vector<Record> records_;
  std::size_t toAsk_ = 0;
  std::size_t delivered_ = 0;
  std::atomic<std::size_t> next_{0}; // the first record not yet taken
};

} // namespace tally
