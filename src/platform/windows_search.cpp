// windows_search.cpp: the search levels and the short names of directories
// whose long names the code page cannot hold.
#include "platform/windows_search.h"

namespace tally {
namespace {

bool SameEntry(const FoundEntry& a, const FoundEntry& b) {
  return a.Name == b.Name && a.Directory == b.Directory && a.ReparsePoint == b.ReparsePoint &&
         a.Created == b.Created;
}

} // namespace

// The basic level with large fetches saves the system the short names and
// many round trips; systems before Windows 7 reject it as an invalid
// parameter, and from then on the full level is asked for at once.
SearchCalls::Outcome WindowsSearch::Start(const std::string& pattern, SearchId* search,
                                          FoundEntry* first, SearchLevel* level) {
  if (level_ == SearchLevel::Basic) {
    const SearchCalls::Outcome outcome =
        calls_.StartSearch(pattern, SearchLevel::Basic, search, first);
    if (outcome != SearchCalls::Outcome::LevelRejected) {
      *level = SearchLevel::Basic;
      return outcome;
    }
    level_ = SearchLevel::Full;
  }
  *level = SearchLevel::Full;
  const SearchCalls::Outcome outcome =
      calls_.StartSearch(pattern, SearchLevel::Full, search, first);
  return outcome == SearchCalls::Outcome::LevelRejected ? SearchCalls::Outcome::NotFound : outcome;
}

bool WindowsSearch::FindPlainFile(const std::string& path, std::int64_t* size) {
  SearchId search = kNoSearch;
  FoundEntry first;
  SearchLevel level = SearchLevel::Basic;
  if (Start(path, &search, &first, &level) != SearchCalls::Outcome::Found)
    return false;
  const bool plain = !first.Directory;
  const std::int64_t found = first.Size;
  calls_.EndSearch(search);
  if (plain)
    *size = found;
  return plain;
}

ListingHandle WindowsSearch::OpenListing(const std::string& directoryPath) {
  if (listings_.size() == depth_)
    listings_.emplace_back();
  Listing& listing = listings_[depth_];
  listing.Path = directoryPath;
  listing.Position = 0;
  listing.Names = kNoSearch;
  listing.NamesPosition = 0;
  listing.NamesLost = false;
  if (Start(directoryPath + "*.*", &listing.Search, &listing.First, &listing.Level) !=
      SearchCalls::Outcome::Found)
    return kNoListing;
  listing.FirstPending = true;
  return static_cast<ListingHandle>(depth_++);
}

bool WindowsSearch::NextEntry(ListingHandle handle, DirectoryEntry* entry) {
  Listing& listing = listings_[static_cast<std::size_t>(handle)];
  FoundEntry found;
  for (;;) {
    if (listing.FirstPending) {
      found = listing.First;
      listing.FirstPending = false;
    } else if (!calls_.NextFound(listing.Search, &found)) {
      return false;
    }
    ++listing.Position;
    std::string_view name = found.Name;
    // '?' is never part of a real name: it stands for characters that the
    // code page lacks, and as a wildcard a path holding it names nothing.
    // Only directories are opened by name; files count from the listing.
    if (found.Directory && name.find('?') != std::string_view::npos) {
      name = ShortNameOf(listing, found);
      if (name.empty())
        continue;
    }
    entry->Name = name;
    entry->Kind = found.Directory ? EntryKind::Directory : EntryKind::File;
    entry->Size = found.Size;
    // Junctions, directory links and mount points are all reparse points;
    // a plain directory cannot lead back to an ancestor.
    entry->MayLoop = found.ReparsePoint;
    return true;
  }
}

std::string_view WindowsSearch::ShortNameOf(Listing& listing, const FoundEntry& found) {
  const std::string_view shortName = listing.Level == SearchLevel::Full
                                         ? found.ShortName
                                         : ShortNameFromFullSearch(listing, found);
  // A short name can lack characters of the code page too.
  return shortName.find('?') == std::string_view::npos ? shortName : std::string_view();
}

// The basic level leaves the short name empty. A search for the name itself
// cannot find it ('?' is a wildcard there, matching other names too), so a
// second search of the whole directory at the full level walks in step with
// the listing's own: two searches of an unchanged directory deliver its
// entries in the same order. The entry at the same position must also agree
// in name, kind and creation time; if it does not, the directory changed in
// between, and from there on this listing gets no short names rather than
// one of another entry.
std::string_view WindowsSearch::ShortNameFromFullSearch(Listing& listing, const FoundEntry& found) {
  if (listing.NamesLost)
    return std::string_view();
  if (listing.Names == kNoSearch) {
    if (calls_.StartSearch(listing.Path + "*.*", SearchLevel::Full, &listing.Names,
                           &listing.NamesEntry) != SearchCalls::Outcome::Found) {
      listing.Names = kNoSearch;
      listing.NamesLost = true;
      return std::string_view();
    }
    listing.NamesPosition = 1;
  }
  while (listing.NamesPosition < listing.Position) {
    if (!calls_.NextFound(listing.Names, &listing.NamesEntry)) {
      LoseNames(listing);
      return std::string_view();
    }
    ++listing.NamesPosition;
  }
  if (!SameEntry(listing.NamesEntry, found)) {
    LoseNames(listing);
    return std::string_view();
  }
  return listing.NamesEntry.ShortName;
}

void WindowsSearch::LoseNames(Listing& listing) {
  calls_.EndSearch(listing.Names);
  listing.Names = kNoSearch;
  listing.NamesLost = true;
}

void WindowsSearch::CloseListing(ListingHandle handle) {
  Listing& listing = listings_[static_cast<std::size_t>(handle)];
  calls_.EndSearch(listing.Search);
  listing.Search = kNoSearch;
  if (listing.Names != kNoSearch) {
    calls_.EndSearch(listing.Names);
    listing.Names = kNoSearch;
  }
  --depth_;
}

} // namespace tally
