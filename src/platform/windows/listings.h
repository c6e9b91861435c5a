// listings.h: the directory listings of one walk on Windows, through
// the wide-character search calls and extended-length paths.
//
// The parts: a Level per depth of the walk, holding its open search, its
// find data (the entry delivered last, whose exact wide name opens the next
// level), the extended-length path of its directory and that entry's name in
// UTF-8; the stack of levels, each kept for reuse when the walk comes down
// to its depth again; and what this instance has learned of the system (the
// basic search level refused). An instance holds all of its walk's state
// and shares none, so that walks on several threads can each have their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/paths.h"
#include "platform/windows/wow64.h"

namespace tally {

// `text`, bytes of the ANSI code page, as wide characters, converted as the
// system's ANSI calls convert their paths.
WideString WideFromAnsi(const std::string& text);

// `path` as wide characters: from the ANSI code page as WideFromAnsi does,
// or from UTF-8 (WideFromUtf8); empty, which names nothing, when UTF-8
// bytes are not text.
WideString WideFromPath(const std::string& path, PathText text);

// The full form of `path` as the system expands it against the current
// directory, however long; empty when the expansion fails.
WideString FullPathOf(const WideString& path);

// A path that the user named (argument 1, a response file or one of its
// lines, and so the top of a walk) as wide characters, and its full form.
struct ExpandedPath {
  WideString Path;
  WideString Full; // empty when the expansion failed
  // The system takes it for a device (NUL, CON, COM1...): no file is there.
  bool Device = false;
};

// `path`, bytes in the form `text`, and its full form (FullPathOf). When
// it names `windows`\Sysnative or below (under WOW64; `windows` is none
// elsewhere), both are the form that the system resolves, with System32 in
// its place (System32ForSysnative). Held in a NativeFileSystemScope, as it
// may look at the folder that holds a Sysnative.
ExpandedPath ExpandNamedPath(const std::string& path, PathText text, const WindowsFolder& windows);

// The whole 64-bit size of a found entry.
inline std::int64_t SizeOf(const WIN32_FIND_DATAW& data) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                   data.nFileSizeLow);
}

// FindFirstFileExW's shape, so that a test can stand in for the system.
using FindFirstFunction = HANDLE(WINAPI*)(LPCWSTR, FINDEX_INFO_LEVELS, LPVOID, FINDEX_SEARCH_OPS,
                                          LPVOID, DWORD);

class Win32Listings {
public:
  explicit Win32Listings(FindFirstFunction findFirst = FindFirstFileExW) : findFirst_(findFirst) {}
  Win32Listings(const Win32Listings&) = delete;
  Win32Listings& operator=(const Win32Listings&) = delete;
  ~Win32Listings();

  // Opens a listing of every entry of a directory. The top of a walk
  // (`parent` kNoListing) is `directoryPath`, bytes in the form `text`
  // ending with a backslash, taken to the extended-length form of its full
  // form, with `windows`\Sysnative named System32 (under WOW64; none
  // elsewhere). Any other is the directory entry that `parent`, the innermost open listing,
  // delivered last, named by the parent's path and that entry's exact wide
  // name: `directoryPath` is not used then. kNoListing when the directory
  // cannot be listed.
  ListingHandle Open(const std::string& directoryPath, ListingHandle parent,
                     PathText text = PathText::CodePage,
                     const WindowsFolder& windows = WindowsFolder());

  // The next entry; false at the end or when the listing fails. `Name` is
  // the entry's name in UTF-8, valid until the next call on this listing.
  bool Next(ListingHandle listing, DirectoryEntry* entry);

  // The volume and object that `listing` lists; false if the system cannot tell.
  bool Identify(ListingHandle listing, DirectoryId* id) const;

  // Closes `listing`, the innermost open one.
  void Close(ListingHandle listing);

  // An open listing taken off a stack: its search, its path and its find
  // data, with the first entry still to be delivered. Or, unopened, the
  // path of a subdirectory that a listing delivered, whose search has not
  // begun.
  struct Moved {
    WideString Path;
    HANDLE Search = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW Data{};
    bool FirstPending = false;
    bool Unopened = false;
  };
  // Takes `listing`, the innermost open one, off this stack.
  Moved Detach(ListingHandle listing);
  // The directory entry that `parent`, the innermost open listing, delivered
  // last, unopened: its parent's path and its exact wide name.
  Moved DetachUnopened(ListingHandle parent) const;
  // Makes `moved` the first listing of this stack, which has none open; one
  // unopened begins its search now (kNoListing when it cannot be listed).
  ListingHandle Adopt(Moved moved);

private:
  struct Level {
    WideString Path; // extended-length, ending with a backslash
    HANDLE Search = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW Data{};
    bool FirstPending = false;
    // The UTF-8 form of a name of at most MAX_PATH - 1 UTF-16 units.
    char Name[3 * MAX_PATH];
  };

  bool StartSearch(Level& level);

  FindFirstFunction findFirst_;
  // A deque, so that opening a level never moves an open one.
  std::deque<Level> levels_;
  std::size_t depth_ = 0;
  bool basicRefused_ = false;
};

} // namespace tally
