// listing.h: how a POSIX walk reads the records of its directory
// listings, behind one interface with two back-ends, of which CMake builds
// one: getdents64 into one shared read buffer (listing_getdents.cpp,
// Linux) and readdir (listing_readdir.cpp, every other system).
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace tally {

// A record that has left the system's buffer, in either back-end: a type
// byte, the name and its zero byte. "." and ".." are left out, as the walk
// never wants them.
constexpr char kKeptDirectory = 'd'; // the listing says directory
constexpr char kKeptOther = '?';     // anything else, unknown included: to be asked

inline void KeepRecord(std::vector<char>& store, const char* name, bool listedAsDirectory) {
  if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
    return;
  store.push_back(listedAsDirectory ? kKeptDirectory : kKeptOther);
  store.insert(store.end(), name, name + std::strlen(name) + 1);
}

// The record at `*at` of `store`; moves `*at` past it.
inline void TakeKeptRecord(const std::vector<char>& store, std::size_t* at, const char** name,
                           bool* listedAsDirectory) {
  const char* record = store.data() + *at;
  *listedAsDirectory = record[0] == kKeptDirectory;
  *name = record + 1;
  *at += 2 + std::strlen(record + 1);
}

// The system's side of the open listings of one walk: one reading position
// per level, deepest last, pushed and popped with the levels. Levels are
// named by their index. A name delivered stays valid until the next call.
// One reader serves one walk; readers share nothing with one another.
class PosixListingReader {
public:
  PosixListingReader();
  ~PosixListingReader();
  PosixListingReader(const PosixListingReader&) = delete;
  PosixListingReader& operator=(const PosixListingReader&) = delete;

  // Starts reading the directory `fd` as the new deepest level; what the
  // level above has read and not taken is set aside first. Nothing is read
  // yet, so a listing pushed can still be handed to another walker's reader;
  // a directory that cannot be read shows at the first read, as its end.
  void Push(int fd);
  // Forgets the deepest level, whose descriptor is closed already.
  void Pop();

  // The next record of `level` that has been read from the system and not
  // yet taken; false when there is none.
  bool NextRead(std::size_t level, const char** name, bool* listedAsDirectory);
  // Reads on from the system and delivers the next record of `level`, the
  // deepest, listed by `fd`; false at the end of the listing or on a failure,
  // after which the listing is not read again.
  bool ReadNext(std::size_t level, int fd, const char** name, bool* listedAsDirectory);
  // Appends what the system has not yet delivered of `level`, listed by `fd`,
  // to `kept` as kept records; a failure ends the listing there.
  void ReadToEnd(std::size_t level, int fd, std::vector<char>& kept);
  // Moves the records of `level` out of any buffer that reading another
  // level would reuse.
  void SetAside(std::size_t level);
  bool HasRead(std::size_t level) const;
  // True when the next record of `level` has been read and is listed as a
  // directory: taking it asks the system nothing.
  bool NextReadIsDirectory(std::size_t level) const;
  // How many of the records of `level` read and not yet taken are not
  // listed as directories, counted up to `most`: the stats that reading
  // them will ask for. 0 where records are not held in memory (readdir).
  std::size_t CountToAsk(std::size_t level, std::size_t most) const;
  void DropRead(std::size_t level);

  // Closes `fd`, the descriptor of `level`, and whatever reads through it.
  void Close(std::size_t level, int fd);
  // A descriptor of the open directory `fd` that outlives the reading of
  // it: `fd` itself where the reader can stop reading a level without
  // closing its descriptor (getdents), a duplicate where it cannot
  // (readdir's stream closes its own); -1 (errno set) when none is to be had.
  static int LastingCopy(int fd);
  // Forgets what reads through the descriptor of `level`, which LastingCopy
  // gave back unchanged, leaving it open.
  void Release(std::size_t level);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace tally
