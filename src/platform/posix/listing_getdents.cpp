// listing_getdents.cpp: the Linux listing back-end. Listings are read
// with getdents64 into one read buffer that only the deepest level uses;
// when the walk descends, whatever the parent has not consumed yet is moved
// onto a spill stack in the kept form, so a level costs only the names it
// has left to deliver.
#include "platform/posix/listing.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

namespace tally {
namespace {

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

constexpr std::size_t kReadBufferSize = 64 * 1024;

// Where the records read and not yet taken of one level are: the read
// buffer (the deepest level only) or, after a descent, its spill region.
struct Position {
  std::size_t Begin = 0; // next record: offset into the read buffer or the spill
  std::size_t End = 0;
  std::size_t SpillStart = 0; // where this level's region of the spill begins
  bool InSpill = false;
};

} // namespace

struct PosixListingReader::State {
  std::vector<Position> Positions;
  // Left uninitialised: the system writes only what a listing holds, so a
  // walker that reads small directories keeps a page or two of it resident,
  // not 64 KiB, however many walkers a waiting walk runs.
  std::unique_ptr<char[]> ReadBuffer{new char[kReadBufferSize]};
  std::vector<char> Spill;

  long Read(int fd) { return syscall(SYS_getdents64, fd, ReadBuffer.get(), kReadBufferSize); }

  const LinuxDirent64* Record(std::size_t at) const {
    return reinterpret_cast<const LinuxDirent64*>(ReadBuffer.get() + at);
  }

  // Moves the records that `position` has not consumed from the read buffer,
  // which another level is about to take over, onto the spill stack.
  void SpillUnconsumed(Position& position) {
    if (position.InSpill || position.Begin == position.End)
      return;
    position.SpillStart = Spill.size();
    for (std::size_t at = position.Begin; at < position.End;) {
      const LinuxDirent64* record = Record(at);
      KeepRecord(Spill, record->d_name, record->d_type == DT_DIR);
      at += record->d_reclen;
    }
    position.Begin = position.SpillStart;
    position.End = Spill.size();
    position.InSpill = true;
  }
};

PosixListingReader::PosixListingReader() : state_(std::make_unique<State>()) {}
PosixListingReader::~PosixListingReader() = default;

void PosixListingReader::Push(int /*fd*/) {
  if (!state_->Positions.empty())
    state_->SpillUnconsumed(state_->Positions.back());
  Position position;
  position.SpillStart = state_->Spill.size();
  state_->Positions.push_back(position);
}

void PosixListingReader::Pop() {
  state_->Spill.resize(state_->Positions.back().SpillStart);
  state_->Positions.pop_back();
}

bool PosixListingReader::NextRead(std::size_t level, const char** name, bool* listedAsDirectory) {
  Position& position = state_->Positions[level];
  if (position.Begin != position.End) {
    if (position.InSpill) {
      TakeKeptRecord(state_->Spill, &position.Begin, name, listedAsDirectory);
      return true;
    }
    const LinuxDirent64* record = state_->Record(position.Begin);
    position.Begin += record->d_reclen;
    *name = record->d_name;
    *listedAsDirectory = record->d_type == DT_DIR;
    return true;
  }
  if (position.InSpill) {
    // This level's spilled records are used up.
    state_->Spill.resize(position.SpillStart);
    position.InSpill = false;
  }
  return false;
}

bool PosixListingReader::ReadNext(std::size_t level, int fd, const char** name,
                                  bool* listedAsDirectory) {
  const long got = state_->Read(fd);
  if (got <= 0)
    return false;
  Position& position = state_->Positions[level];
  position.Begin = 0;
  position.End = static_cast<std::size_t>(got);
  return NextRead(level, name, listedAsDirectory);
}

void PosixListingReader::ReadToEnd(std::size_t /*level*/, int fd, std::vector<char>& kept) {
  for (;;) {
    const long got = state_->Read(fd);
    if (got <= 0)
      return;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const LinuxDirent64* record = state_->Record(at);
      KeepRecord(kept, record->d_name, record->d_type == DT_DIR);
      at += record->d_reclen;
    }
  }
}

void PosixListingReader::SetAside(std::size_t level) {
  state_->SpillUnconsumed(state_->Positions[level]);
}

bool PosixListingReader::HasRead(std::size_t level) const {
  const Position& position = state_->Positions[level];
  return position.Begin != position.End;
}

bool PosixListingReader::NextReadIsDirectory(std::size_t level) const {
  const Position& position = state_->Positions[level];
  if (position.Begin == position.End)
    return false;
  if (position.InSpill)
    return state_->Spill[position.Begin] == kKeptDirectory;
  return state_->Record(position.Begin)->d_type == DT_DIR;
}

std::size_t PosixListingReader::CountToAsk(std::size_t level, std::size_t most) const {
  const Position& position = state_->Positions[level];
  std::size_t count = 0;
  for (std::size_t at = position.Begin; at < position.End && count < most;) {
    if (position.InSpill) {
      const char* name = nullptr;
      bool listedAsDirectory = false;
      TakeKeptRecord(state_->Spill, &at, &name, &listedAsDirectory);
      count += listedAsDirectory ? 0 : 1;
    } else {
      const LinuxDirent64* record = state_->Record(at);
      count += record->d_type == DT_DIR ? 0 : 1;
      at += record->d_reclen;
    }
  }
  return count;
}

void PosixListingReader::DropRead(std::size_t level) {
  Position& position = state_->Positions[level];
  position.Begin = position.End;
}

void PosixListingReader::Close(std::size_t /*level*/, int fd) {
  close(fd);
}

// A read holds nothing of the descriptor, so the one listed serves.
int PosixListingReader::LastingCopy(int fd) {
  return fd;
}

void PosixListingReader::Release(std::size_t /*level*/) {}

} // namespace tally
