// listings.cpp: a walk's directory listings on Windows.
#include "platform/windows/listings.h"

#include <utility>

#include "platform/windows/paths.h"

namespace tally {

WideString WideFromAnsi(const std::string& text) {
  if (text.empty())
    return WideString();
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (length <= 0)
    return WideString();
  WideString wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
  return wide;
}

WideString WideFromPath(const std::string& path, PathText text) {
  if (text == PathText::CodePage)
    return WideFromAnsi(path);
  WideString wide;
  WideFromUtf8(path, &wide);
  return wide;
}

WideString FullPathOf(const WideString& path) {
  WideString full(MAX_PATH, L'\0');
  DWORD length =
      GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length >= full.size()) {
    // Longer than MAX_PATH: the system said how much room it needs.
    full.resize(length);
    length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size())
      return WideString();
  }
  full.resize(length);
  return full;
}

ExpandedPath ExpandNamedPath(const std::string& path, PathText text, const WindowsFolder& windows) {
  ExpandedPath expanded;
  expanded.Path = WideFromPath(path, text);
  expanded.Full = FullPathOf(expanded.Path);
  // The expansion answers a device's name (\\.\NUL) as the search that
  // would find it does: both ask the same rule of the system.
  expanded.Device = NamesDevice(expanded.Full);
  WideString native = System32ForSysnative(SystemFormOf(expanded.Path, expanded.Full), windows);
  if (!native.empty())
    expanded.Path = expanded.Full = std::move(native);
  return expanded;
}

Win32Listings::~Win32Listings() {
  while (depth_ > 0)
    Close(static_cast<ListingHandle>(depth_ - 1));
}

// The basic level with large fetches spares the system the short names and
// many round trips; systems before Windows 7 refuse it as an invalid
// parameter, and from then on the full level is asked for at once.
bool Win32Listings::StartSearch(Level& level) {
  level.Path += L'*';
  bool full = basicRefused_;
  if (!full) {
    level.Search = findFirst_(level.Path.c_str(), FindExInfoBasic, &level.Data,
                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (level.Search == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
      basicRefused_ = full = true;
  }
  if (full)
    level.Search = findFirst_(level.Path.c_str(), FindExInfoStandard, &level.Data,
                              FindExSearchNameMatch, nullptr, 0);
  level.Path.pop_back();
  level.FirstPending = level.Search != INVALID_HANDLE_VALUE;
  return level.FirstPending;
}

ListingHandle Win32Listings::Open(const std::string& directoryPath, ListingHandle parent,
                                  PathText text, const WindowsFolder& windows) {
  const NativeFileSystemScope native;
  if (levels_.size() == depth_)
    levels_.emplace_back();
  Level& level = levels_[depth_];
  if (parent == kNoListing) {
    // Built once, from the full form, which the system has normalised as it
    // normalises any plain path (a trailing dot dropped, for one); below
    // it nothing is normalised, so every name is entered as it is listed.
    ExpandedPath top = ExpandNamedPath(directoryPath, text, windows);
    level.Path = TopListingPath(std::move(top.Path), top.Full);
    if (level.Path.empty())
      return kNoListing;
  } else {
    // The walk opens a directory right after its parent delivered it, so
    // the parent's find data still holds the exact name: it never passes
    // through the code page.
    const Level& above = levels_[static_cast<std::size_t>(parent)];
    level.Path.assign(above.Path);
    level.Path.append(above.Data.cFileName);
    level.Path += L'\\';
  }
  if (!StartSearch(level))
    return kNoListing;
  return static_cast<ListingHandle>(depth_++);
}

bool Win32Listings::Next(ListingHandle listing, DirectoryEntry* entry) {
  Level& level = levels_[static_cast<std::size_t>(listing)];
  if (level.FirstPending)
    level.FirstPending = false;
  else if (!FindNextFileW(level.Search, &level.Data))
    return false;
  const WIN32_FIND_DATAW& data = level.Data;
  const int length = WideCharToMultiByte(CP_UTF8, 0, data.cFileName, -1, level.Name,
                                         static_cast<int>(sizeof level.Name), nullptr, nullptr);
  entry->Name = std::string_view(level.Name, length > 0 ? static_cast<std::size_t>(length) - 1 : 0);
  const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry->Kind = directory ? EntryKind::Directory : EntryKind::File;
  entry->Size = SizeOf(data);
  // Junctions, directory links and mount points are all reparse points; a
  // plain directory cannot lead back to an ancestor.
  entry->MayLoop = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return true;
}

bool Win32Listings::Identify(ListingHandle listing, DirectoryId* id) const {
  const NativeFileSystemScope native;
  return DirectoryIdOf(levels_[static_cast<std::size_t>(listing)].Path, id);
}

Win32Listings::Moved Win32Listings::Detach(ListingHandle listing) {
  Level& level = levels_[static_cast<std::size_t>(listing)];
  Moved moved;
  moved.Path = std::move(level.Path);
  moved.Search = level.Search;
  moved.Data = level.Data;
  moved.FirstPending = level.FirstPending;
  level.Search = INVALID_HANDLE_VALUE;
  --depth_;
  return moved;
}

// The path is made now, while the find data holds the name; no path of a
// subdirectory handed over passes through the code page either.
Win32Listings::Moved Win32Listings::DetachUnopened(ListingHandle parent) const {
  const Level& above = levels_[static_cast<std::size_t>(parent)];
  Moved moved;
  moved.Path.reserve(above.Path.size() + MAX_PATH + 1);
  moved.Path.assign(above.Path);
  moved.Path.append(above.Data.cFileName);
  moved.Path += L'\\';
  moved.Unopened = true;
  return moved;
}

ListingHandle Win32Listings::Adopt(Moved moved) {
  if (levels_.empty())
    levels_.emplace_back();
  Level& level = levels_[0];
  level.Path = std::move(moved.Path);
  if (moved.Unopened) {
    // As Open begins every search: with the redirector off under WOW64.
    const NativeFileSystemScope native;
    if (!StartSearch(level))
      return kNoListing;
    depth_ = 1;
    return 0;
  }
  level.Search = moved.Search;
  level.Data = moved.Data;
  level.FirstPending = moved.FirstPending;
  depth_ = 1;
  return 0;
}

void Win32Listings::Close(ListingHandle listing) {
  Level& level = levels_[static_cast<std::size_t>(listing)];
  FindClose(level.Search);
  level.Search = INVALID_HANDLE_VALUE;
  --depth_;
}

} // namespace tally
