// listing_readdir.cpp: the portable listing back-end. Each level reads
// its own directory stream; the stream's buffer is its own, so no record
// ever has to be moved aside.
#include "platform/posix/listing.h"

#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

namespace tally {
namespace {

#if defined(DT_DIR)
bool ListedAsDirectory(const dirent* record) {
  return record->d_type == DT_DIR;
}
#else
// No d_type here (Solaris, AIX): every entry is asked.
bool ListedAsDirectory(const dirent* /*record*/) {
  return false;
}
#endif

} // namespace

struct PosixListingReader::State {
  // One per level, made at its first read, so that a listing handed to
  // another walker before it is read is still a bare descriptor; null once
  // its descriptor is given up. A level opened again on the way back has a
  // descriptor and no stream, and is never read again.
  std::vector<DIR*> Streams;

  DIR* StreamOf(std::size_t level, int fd) {
    DIR*& stream = Streams[level];
    if (stream == nullptr)
      stream = fdopendir(fd);
    return stream;
  }
};

PosixListingReader::PosixListingReader() : state_(std::make_unique<State>()) {}
PosixListingReader::~PosixListingReader() = default;

void PosixListingReader::Push(int /*fd*/) {
  state_->Streams.push_back(nullptr);
}

void PosixListingReader::Pop() {
  state_->Streams.pop_back();
}

bool PosixListingReader::NextRead(std::size_t /*level*/, const char** /*name*/,
                                  bool* /*listedAsDirectory*/) {
  return false;
}

// A stream is not read again after a failure either: past a failed readdir
// it may deliver entries twice or skip some.
bool PosixListingReader::ReadNext(std::size_t level, int fd, const char** name,
                                  bool* listedAsDirectory) {
  DIR* stream = state_->StreamOf(level, fd);
  const dirent* record = stream != nullptr ? readdir(stream) : nullptr;
  if (record == nullptr)
    return false;
  *name = record->d_name;
  *listedAsDirectory = ListedAsDirectory(record);
  return true;
}

void PosixListingReader::ReadToEnd(std::size_t level, int fd, std::vector<char>& kept) {
  DIR* stream = state_->StreamOf(level, fd);
  if (stream == nullptr)
    return;
  while (const dirent* record = readdir(stream))
    KeepRecord(kept, record->d_name, ListedAsDirectory(record));
}

void PosixListingReader::SetAside(std::size_t /*level*/) {}

bool PosixListingReader::HasRead(std::size_t /*level*/) const {
  return false;
}

// The stream may hold the next record, but does not show it.
bool PosixListingReader::NextReadIsDirectory(std::size_t /*level*/) const {
  return false;
}

// The stream's buffer is its own and out of sight, so a listing read with
// readdir asks every stat itself.
std::size_t PosixListingReader::CountToAsk(std::size_t /*level*/, std::size_t /*most*/) const {
  return 0;
}

void PosixListingReader::DropRead(std::size_t /*level*/) {}

void PosixListingReader::Close(std::size_t level, int fd) {
  DIR*& stream = state_->Streams[level];
  if (stream != nullptr)
    closedir(stream);
  else
    close(fd);
  stream = nullptr;
}

int PosixListingReader::LastingCopy(int fd) {
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Never asked: LastingCopy gives a descriptor of its own.
void PosixListingReader::Release(std::size_t level) {
  state_->Streams[level] = nullptr;
}

} // namespace tally
