// posix_listing_readdir.cpp: the portable listing back-end. Each level reads
// its own directory stream; the stream's buffer is its own, so no record
// ever has to be moved aside.
#include "platform/posix_listing.h"

#include <unistd.h>

#include <dirent.h>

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
  // One per level; null once its descriptor is given up. A level opened again
  // on the way back has a descriptor and no stream.
  std::vector<DIR*> Streams;
};

PosixListingReader::PosixListingReader() : state_(std::make_unique<State>()) {}
PosixListingReader::~PosixListingReader() = default;

bool PosixListingReader::Push(int fd) {
  DIR* stream = fdopendir(fd);
  if (stream == nullptr)
    return false;
  state_->Streams.push_back(stream);
  return true;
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
bool PosixListingReader::ReadNext(std::size_t level, int /*fd*/, const char** name,
                                  bool* listedAsDirectory) {
  const dirent* record = readdir(state_->Streams[level]);
  if (record == nullptr)
    return false;
  *name = record->d_name;
  *listedAsDirectory = ListedAsDirectory(record);
  return true;
}

void PosixListingReader::ReadToEnd(std::size_t level, int /*fd*/, std::vector<char>& kept) {
  while (const dirent* record = readdir(state_->Streams[level]))
    KeepRecord(kept, record->d_name, ListedAsDirectory(record));
}

void PosixListingReader::SetAside(std::size_t /*level*/) {}

bool PosixListingReader::HasRead(std::size_t /*level*/) const {
  return false;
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

} // namespace tally
