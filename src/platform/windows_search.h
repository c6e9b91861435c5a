// windows_search.h: the directory searches of the Windows build, over the
// system's search calls, shared by win32.cpp and the fake volume.
//
// Two things are decided here rather than in win32.cpp, so that the unit
// tests run them: which level of information a search asks for (the basic
// one where the system knows it, the full one from the first refusal on),
// and by which name a directory is entered whose long name the ANSI code
// page cannot hold (its short name).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tally {

enum class SearchLevel : std::uint8_t {
  Basic, // long names only, fetched in large batches: Windows 7 and later
  Full,  // the short names too: what Windows XP and Vista know
};

// One entry as the system's search delivers it. The views stay valid until
// the next call on the same search.
struct FoundEntry {
  // The long name in the ANSI code page, with '?' for each character that
  // the code page cannot hold.
  std::string_view Name;
  // The 8.3 name; empty at the basic level, and where the long name is
  // itself a valid 8.3 name or the volume keeps no short names.
  std::string_view ShortName;
  bool Directory = false;
  bool ReparsePoint = false; // a junction, directory link or mount point
  std::int64_t Size = 0;     // the whole 64-bit size
  std::uint64_t Created = 0; // creation time: with the name, tells entries apart
};

using SearchId = int;

// The system's directory search (FindFirstFileEx, FindNextFile, FindClose).
class SearchCalls {
public:
  enum class Outcome : std::uint8_t {
    Found,         // `*search` is open and `*first` holds its first entry
    NotFound,      // no match, or nothing to search; nothing is open
    LevelRejected, // the system does not know the level; nothing is open
  };

  virtual ~SearchCalls() = default;
  virtual Outcome StartSearch(const std::string& pattern, SearchLevel level, SearchId* search,
                              FoundEntry* first) = 0;
  // The next entry; false at the end or when the search fails.
  virtual bool NextFound(SearchId search, FoundEntry* entry) = 0;
  virtual void EndSearch(SearchId search) = 0;
};

// The searches that the Windows platform makes for the seam: the plain-file
// test and the stack of directory listings.
class WindowsSearch {
public:
  explicit WindowsSearch(SearchCalls& calls) : calls_(calls) {}

  // True when the first entry that `path` finds is not a directory; `size`
  // then receives its size.
  bool FindPlainFile(const std::string& path, std::int64_t* size);

  // A listing of every entry of `directoryPath`, which ends with a
  // backslash; kNoListing when the directory cannot be listed.
  ListingHandle OpenListing(const std::string& directoryPath);

  // The next entry. A directory whose long name holds '?' is delivered under
  // its short name, the only name by which it can be opened; one without a
  // short name is left out, as it cannot be entered.
  bool NextEntry(ListingHandle listing, DirectoryEntry* entry);

  void CloseListing(ListingHandle listing);

  // The path that `listing` lists, as it was opened.
  const std::string& PathOf(ListingHandle listing) const {
    return listings_[static_cast<std::size_t>(listing)].Path;
  }

private:
  static constexpr SearchId kNoSearch = -1;

  struct Listing {
    std::string Path;
    SearchId Search = kNoSearch;
    SearchLevel Level = SearchLevel::Basic;
    FoundEntry First;
    bool FirstPending = false;
    std::size_t Position = 0; // entries delivered by the search so far
    // A second search of the same directory at the full level, started at
    // the first directory that needs a short name and kept in step with
    // the listing's own search, so that each short name is that of the
    // entry at the same position.
    SearchId Names = kNoSearch;
    FoundEntry NamesEntry;
    std::size_t NamesPosition = 0;
    bool NamesLost = false; // the two searches disagreed: no more short names here
  };

  SearchCalls::Outcome Start(const std::string& pattern, SearchId* search, FoundEntry* first,
                             SearchLevel* level);
  std::string_view ShortNameOf(Listing& listing, const FoundEntry& found);
  std::string_view ShortNameFromFullSearch(Listing& listing, const FoundEntry& found);
  void LoseNames(Listing& listing);

  SearchCalls& calls_;
  SearchLevel level_ = SearchLevel::Basic;
  // A deque, so that opening a level never moves the path of an open one.
  std::deque<Listing> listings_;
  std::size_t depth_ = 0;
};

} // namespace tally
