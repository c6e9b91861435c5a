// platform.h: the one seam between tally's logic and the operating system.
//
// measure/ and driver/ reach the file system, the command line and standard
// output only through `Platform`. There are three implementations: win32.cpp,
// posix.cpp (one of them is linked into the program) and the in-memory fake
// volume of the unit tests. No operating-system type appears here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tally {

// Set for each lead byte of a double-byte ANSI code page; all false elsewhere.
using LeadByteTable = std::array<bool, 256>;

// What differs between the platforms in how paths, arguments and lines look.
// Read once at start-up and never changed.
struct PlatformConventions {
  char Separator = '\\';
  // True: the volume of a path is named by the drive part of its full form
  // (letter and colon, or UNC server and share). False: by the path itself.
  bool HasDriveParts = true;
  // True: `RawCommandLine` is the whole command line and argument 1 must be
  // cut out of it. False: it already is argument 1, verbatim.
  bool SplitCommandLine = true;
  // True: a lone LF ends a response-file line too, not only CR and CR LF.
  // Both systems set it: POSIX lists are written so, and no Windows name
  // can hold an LF, so there it takes nothing away.
  bool LineFeedEndsLine = true;
  LeadByteTable LeadBytes{};
  char DigitGroupSeparator = ',';
  // Bytes asked for per read of a response file.
  std::size_t ResponseReadSize = 128;
};

enum class EntryKind : std::uint8_t { File, Directory };

// One entry of a directory listing. `Name` points into the listing's own
// buffer and stays valid only until the next call on that listing. On
// Windows it is the name in UTF-8, not in the ANSI code page of paths.
struct DirectoryEntry {
  std::string_view Name;
  EntryKind Kind = EntryKind::File;
  std::int64_t Size = 0; // files only: the whole 64-bit size
  // Set when entering this directory could lead back to one of its own
  // ancestors (a link, junction or mount point the platform cannot rule
  // out); the walk then compares directory identities.
  bool MayLoop = false;
};

// Identity of a directory object: equal values name the same directory.
struct DirectoryId {
  std::uint64_t Volume = 0;
  std::uint64_t Object = 0;
  friend bool operator==(const DirectoryId& a, const DirectoryId& b) {
    return a.Volume == b.Volume && a.Object == b.Object;
  }
};

// Listings form a stack: each new one is opened while its parent is open,
// and they are closed in the reverse order of opening.
using ListingHandle = int;
constexpr ListingHandle kNoListing = -1;

class Platform {
public:
  virtual ~Platform() = default;

  virtual const PlatformConventions& Conventions() const = 0;

  // --- File system. Failures are answers here ("nothing there"), never errors.

  // The full form of `path` as the system resolves it against the current
  // directory, however long; empty when the expansion fails.
  virtual std::string FullPathName(const std::string& path) = 0;

  // The allocation unit of the volume named by `volume` as the two factors
  // the system reports. False when the query fails.
  virtual bool QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                                   std::uint32_t* sectorsPerCluster) = 0;

  // True when the first entry that `path` finds is not a directory; `size`
  // then receives that entry's size.
  virtual bool FindPlainFile(const std::string& path, std::int64_t* size) = 0;

  // True when the attributes of `path` can be read and mark a directory.
  virtual bool IsExistingDirectory(const std::string& path) = 0;

  // Opens a listing of the directory `directoryPath`, which ends with the
  // separator. `parent` is kNoListing for the top of a walk; otherwise it is
  // the open listing that delivered `name`, the last component of the path,
  // as its latest entry: a platform may open the directory from that entry
  // (Windows does, by its exact name) rather than from `directoryPath`.
  // Returns kNoListing when the directory cannot be listed.
  virtual ListingHandle OpenListing(const std::string& directoryPath, ListingHandle parent,
                                    std::string_view name) = 0;

  // Delivers the next entry; false at the end or when the listing fails.
  virtual bool NextEntry(ListingHandle listing, DirectoryEntry* entry) = 0;

  // The identity of the directory that `listing` lists; false if unknown.
  virtual bool IdentifyListing(ListingHandle listing, DirectoryId* id) = 0;

  virtual void CloseListing(ListingHandle listing) = 0;

  // --- Response files. Failures throw IoError (errors.h).

  // Opens an existing file for reading, shared with readers only.
  virtual int OpenInput(const std::string& name) = 0;
  // Reads up to `capacity` bytes; 0 at the end of the file.
  virtual std::size_t ReadInput(int input, char* buffer, std::size_t capacity) = 0;
  virtual void CloseInput(int input) = 0;

  // --- Process.

  // Argument 1 (see PlatformConventions::SplitCommandLine).
  virtual std::string RawCommandLine() = 0;

  // Writes `text` and the platform's line end to standard output, bytes
  // unchanged. Throws IoError when the bytes cannot be written.
  virtual void WriteLine(std::string_view text) = 0;
};

// The platform that the program runs on, set up from main's arguments.
std::unique_ptr<Platform> CreateSystemPlatform(int argc, char** argv);

} // namespace tally
