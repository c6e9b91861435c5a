// shared_stats.cpp: the stats of one read of a long listing, shared.
#include "platform/posix/shared_stats.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace tally {
namespace {

// Records and name bytes one batch holds: a little more than a read of 64
// KiB holds of names of 20 bytes, so that a batch costs its owner one offer
// per read of such a listing.
constexpr std::size_t kMostRecords = 2048;
constexpr std::size_t kMostNameBytes = 48 * 1024;
constexpr std::size_t kLongestName = 256; // NAME_MAX and the zero byte
// Records a thread takes at a time: few enough that the last chunk taken
// keeps the owner waiting no more than a few round trips of a file system
// that waits, many enough that the claims cost nothing on one that does not.
constexpr std::size_t kChunk = 8;

} // namespace

void StatEntry(int fd, const char* name, EntryStat* stat) {
  struct stat info; // filled by the call; left uninitialised, as it is asked for every entry
  if (fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    stat->What = EntryStat::Found::Gone;
    return;
  }
  stat->What = S_ISDIR(info.st_mode) ? EntryStat::Found::Directory : EntryStat::Found::Other;
  stat->Size = info.st_size;
  stat->Device = static_cast<std::uint64_t>(info.st_dev);
}

SharedStats::SharedStats() {
  names_.reserve(kMostNameBytes);
  records_.reserve(kMostRecords);
}

void SharedStats::Begin(int fd) {
  Clear();
  fd_ = fd;
}

bool SharedStats::Full() const {
  return records_.size() == kMostRecords || names_.size() + kLongestName > kMostNameBytes;
}

void SharedStats::Add(const char* name, bool listedAsDirectory) {
  Record record;
  record.NameAt = static_cast<std::uint32_t>(names_.size());
  names_.insert(names_.end(), name, name + std::strlen(name) + 1);
  if (listedAsDirectory)
    record.Stat.What = EntryStat::Found::Directory;
  else
    ++toAsk_;
  records_.push_back(record);
}

std::size_t SharedStats::DoSome() {
  const std::size_t first = next_.fetch_add(kChunk, std::memory_order_relaxed);
  if (first >= records_.size())
    return 0;
  const std::size_t end = std::min(first + kChunk, records_.size());
  for (std::size_t i = first; i < end; ++i) {
    Record& record = records_[i];
    if (record.Stat.What == EntryStat::Found::NotAsked)
      StatEntry(fd_, names_.data() + record.NameAt, &record.Stat);
  }
  return end - first;
}

bool SharedStats::Next(const char** name, EntryStat* stat) {
  if (delivered_ == records_.size())
    return false;
  const Record& record = records_[delivered_++];
  *name = names_.data() + record.NameAt;
  *stat = record.Stat;
  return true;
}

void SharedStats::Clear() {
  names_.clear();
  records_.clear();
  toAsk_ = 0;
  delivered_ = 0;
  next_.store(0, std::memory_order_relaxed);
  fd_ = -1;
}

} // namespace tally
