// fake.cpp: the in-memory volume of the unit tests.
//
// Keys are absolute paths without a trailing separator; a Windows root is
// "C:" or "\\server\share", the POSIX root is the empty key.
#include "platform/fake.h"

#include "platform/errors.h"

namespace tally {
namespace {

// "C:" or "\\server\share" on Windows, the empty key on POSIX.
bool IsWindowsRootKey(const std::string& key) {
  if (key.rfind("\\\\", 0) != 0)
    return key.find('\\') == std::string::npos;
  const std::size_t serverEnd = key.find('\\', 2);
  return serverEnd == std::string::npos || key.find('\\', serverEnd + 1) == std::string::npos;
}

bool HasWildcard(const std::string& name) {
  return name.find_first_of("*?") != std::string::npos;
}

// Matches `name` against a pattern of '*' and '?'; "*.*" matches every name,
// as the Windows search does.
bool MatchesPattern(const char* pattern, const char* name) {
  if (std::string(pattern) == "*.*")
    return true;
  if (*pattern == '\0')
    return *name == '\0';
  if (*pattern == '*')
    return MatchesPattern(pattern + 1, name) ||
           (*name != '\0' && MatchesPattern(pattern, name + 1));
  if (*name == '\0')
    return false;
  return (*pattern == '?' || *pattern == *name) && MatchesPattern(pattern + 1, name + 1);
}

} // namespace

FakePlatform::FakePlatform(Style style) : style_(style) {
  if (style == Style::Posix) {
    conventions_.Separator = '/';
    conventions_.HasDriveParts = false;
    conventions_.SplitCommandLine = false;
    conventions_.LineFeedEndsLine = true;
    currentDirectory_ = "/";
    Ensure("", NodeKind::Directory);
  } else {
    currentDirectory_ = "C:\\";
    Ensure("C:", NodeKind::Directory);
  }
}

// --- Building -----------------------------------------------------------

bool FakePlatform::IsRootKey(const std::string& key) const {
  return style_ == Style::Posix ? key.empty() : IsWindowsRootKey(key);
}

FakePlatform::Node& FakePlatform::Ensure(const std::string& key, NodeKind kind) {
  auto found = nodes_.find(key);
  if (found != nodes_.end())
    return found->second;
  const std::size_t cut = key.rfind(conventions_.Separator);
  if (!IsRootKey(key)) {
    Node& parent = Ensure(key.substr(0, cut), NodeKind::Directory);
    parent.Children.push_back(key.substr(cut + 1));
  }
  Node& node = nodes_[key];
  node.Kind = kind;
  node.Id = nextId_++;
  return node;
}

void FakePlatform::AddFile(const std::string& path, std::int64_t size) {
  Ensure(KeyOf(path), NodeKind::File).Size = size;
}

void FakePlatform::AddDirectory(const std::string& path) {
  Ensure(KeyOf(path), NodeKind::Directory);
}

void FakePlatform::AddDirectoryLink(const std::string& path, const std::string& target) {
  Ensure(KeyOf(path), NodeKind::Link).Target = KeyOf(target);
}

void FakePlatform::SetLongName(const std::string& path, const std::string& longName) {
  nodes_.at(KeyOf(path)).LongName = longName;
}

void FakePlatform::AddInputFile(const std::string& path, const std::string& contents) {
  AddFile(path, static_cast<std::int64_t>(contents.size()));
  contents_[KeyOf(path)] = contents;
}

void FakePlatform::SetAllocationUnit(const std::string& volume, std::uint32_t bytesPerSector,
                                     std::uint32_t sectorsPerCluster) {
  units_[volume] = {bytesPerSector, sectorsPerCluster};
}

void FakePlatform::FailCalls(Call call, const std::string& path) {
  faults_.push_back({call, path, 0});
}

void FakePlatform::FailNthCall(Call call, int n, const std::string& path) {
  faults_.push_back({call, path, n});
}

// --- Lookup ---------------------------------------------------------------

bool FakePlatform::Fails(Call call, const std::string& path) {
  ++callCounts_[static_cast<int>(call)];
  bool fails = false;
  for (Fault& fault : faults_) {
    if (fault.Kind != call || (!fault.Path.empty() && fault.Path != path))
      continue;
    ++fault.Seen;
    if (fault.Nth == 0 || fault.Nth == fault.Seen)
      fails = true;
  }
  return fails;
}

std::string FakePlatform::Absolute(const std::string& path) const {
  const char sep = conventions_.Separator;
  if (style_ == Style::Posix)
    return !path.empty() && path[0] == '/' ? path : currentDirectory_ + "/" + path;
  if (path.rfind("\\\\", 0) == 0 || (path.size() >= 3 && path[1] == ':' && path[2] == sep))
    return path;
  if (path.size() == 2 && path[1] == ':')
    return path + sep; // a bare drive: the fake keeps one directory per drive, its root
  if (!path.empty() && path[0] == sep)
    return currentDirectory_.substr(0, 2) + path;
  return currentDirectory_ + (currentDirectory_.back() == sep ? "" : std::string(1, sep)) + path;
}

std::string FakePlatform::KeyOf(const std::string& path) const {
  std::string key = Absolute(path);
  while (!key.empty() && key.back() == conventions_.Separator)
    key.pop_back();
  return key;
}

const FakePlatform::Node* FakePlatform::Resolve(const std::string& path, bool followLast,
                                                std::string* keyOut) const {
  if (path.empty())
    return nullptr;
  const char sep = conventions_.Separator;
  const std::string full = KeyOf(path);
  // Split into the root and the components below it.
  std::size_t start = 0;
  std::string key;
  if (style_ == Style::Windows) {
    if (full.rfind("\\\\", 0) == 0) {
      const std::size_t serverEnd = full.find(sep, 2);
      const std::size_t shareEnd =
          serverEnd == std::string::npos ? std::string::npos : full.find(sep, serverEnd + 1);
      key = full.substr(0, shareEnd);
      start = shareEnd == std::string::npos ? full.size() : shareEnd + 1;
    } else {
      const std::size_t cut = full.find(sep);
      key = full.substr(0, cut);
      start = cut == std::string::npos ? full.size() : cut + 1;
    }
  } else {
    start = 1;
  }
  auto node = nodes_.find(key);
  if (node == nodes_.end())
    return nullptr;
  int hops = 0;
  while (start < full.size()) {
    std::size_t end = full.find(sep, start);
    if (end == std::string::npos)
      end = full.size();
    const std::string component = full.substr(start, end - start);
    start = end + 1;
    if (component.empty())
      continue;
    if (node->second.Kind != NodeKind::Directory)
      return nullptr;
    key += sep + component;
    node = nodes_.find(key);
    if (node == nodes_.end())
      return nullptr;
    const bool last = start > full.size();
    while (node->second.Kind == NodeKind::Link && (!last || followLast)) {
      if (++hops > 4096) // the system's own limit on links in one name
        return nullptr;
      key = node->second.Target;
      node = nodes_.find(key);
      if (node == nodes_.end())
        return nullptr;
    }
  }
  if (keyOut)
    *keyOut = key;
  return &node->second;
}

// --- The seam -------------------------------------------------------------

std::string FakePlatform::FullPathName(const std::string& path) {
  if (Fails(Call::FullPathName, path) || path.empty())
    return std::string();
  return Absolute(path);
}

bool FakePlatform::QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                                       std::uint32_t* sectorsPerCluster) {
  volumeQueries_.push_back(volume);
  if (Fails(Call::QueryAllocationUnit, volume))
    return false;
  const auto unit = units_.find(volume);
  if (unit == units_.end())
    return false;
  *bytesPerSector = unit->second.first;
  *sectorsPerCluster = unit->second.second;
  return true;
}

bool FakePlatform::FindPlainFile(const std::string& path, std::int64_t* size) {
  if (Fails(Call::FindPlainFile, path) || TooLong(path) || path.empty() ||
      path.back() == conventions_.Separator)
    return false;
  if (style_ == Style::Windows)
    return windows_.FindPlainFile(path, size);
  // stat() follows a link to what it leads to.
  const Node* found = Resolve(path, true);
  if (found == nullptr || found->Kind != NodeKind::File)
    return false;
  *size = found->Size;
  return true;
}

bool FakePlatform::IsExistingDirectory(const std::string& path) {
  if (Fails(Call::IsExistingDirectory, path) || TooLong(path) || HasWildcard(path))
    return false;
  const Node* node = Resolve(path, true);
  return node != nullptr && node->Kind == NodeKind::Directory;
}

ListingHandle FakePlatform::OpenListing(const std::string& directoryPath, ListingHandle parent,
                                        std::string_view) {
  if (parent != static_cast<ListingHandle>(listings_.size()) - 1)
    return kNoListing; // a listing out of stack order: the walk must never do this
  if (Fails(Call::OpenListing, directoryPath))
    return kNoListing;
  Listing listing{directoryPath, std::string(), 0, kNoListing};
  if (style_ == Style::Windows) {
    listing.Search = windows_.OpenListing(directoryPath);
    if (listing.Search == kNoListing)
      return kNoListing;
    Resolve(directoryPath, true, &listing.Key);
  } else {
    const Node* node =
        TooLong(directoryPath) ? nullptr : Resolve(directoryPath, true, &listing.Key);
    if (node == nullptr || node->Kind != NodeKind::Directory)
      return kNoListing;
  }
  listings_.push_back(listing);
  if (OpenListingCount() > mostOpenListings_)
    mostOpenListings_ = OpenListingCount();
  return static_cast<ListingHandle>(listings_.size() - 1);
}

bool FakePlatform::NextEntry(ListingHandle listing, DirectoryEntry* entry) {
  Listing& open = listings_.at(static_cast<std::size_t>(listing));
  if (Fails(Call::NextEntry, open.Path))
    return false;
  if (style_ == Style::Windows)
    return windows_.NextEntry(open.Search, entry);
  const Node& directory = nodes_.at(open.Key);
  const std::size_t index = open.Next++;
  *entry = DirectoryEntry{};
  if (index < 2) {
    entry->Name = index == 0 ? "." : "..";
    entry->Kind = EntryKind::Directory;
    return true;
  }
  if (index - 2 >= directory.Children.size())
    return false;
  const std::string& name = directory.Children[index - 2];
  const Node& child = nodes_.at(open.Key + conventions_.Separator + name);
  entry->Name = name;
  entry->Kind = child.Kind == NodeKind::File ? EntryKind::File : EntryKind::Directory;
  entry->Size = child.Kind == NodeKind::File ? child.Size : 0;
  entry->MayLoop = child.Kind != NodeKind::File; // POSIX cannot rule out a loop anywhere
  return true;
}

bool FakePlatform::IdentifyListing(ListingHandle listing, DirectoryId* id) {
  const Listing& open = listings_.at(static_cast<std::size_t>(listing));
  if (Fails(Call::IdentifyListing, open.Path))
    return false;
  id->Volume = 1;
  id->Object = nodes_.at(open.Key).Id;
  return true;
}

void FakePlatform::CloseListing(ListingHandle listing) {
  if (listing != static_cast<ListingHandle>(listings_.size()) - 1)
    return;
  if (style_ == Style::Windows)
    windows_.CloseListing(listings_.back().Search);
  listings_.pop_back();
}

// --- The Windows system search ---------------------------------------------

// "*.*" lists a directory with its "." and ".."; another wildcard name gives
// the entries whose long names match it; a plain name gives the entry that
// paths reach by it. A wildcard before the last component names nothing.
SearchCalls::Outcome FakePlatform::StartSearch(const std::string& pattern, SearchLevel level,
                                               SearchId* search, FoundEntry* first) {
  ++searchesStarted_[static_cast<int>(level)];
  if (level == SearchLevel::Basic && rejectBasicSearch_)
    return Outcome::LevelRejected;
  const char sep = conventions_.Separator;
  const std::string full = Absolute(pattern);
  const std::size_t cut = full.rfind(sep);
  const std::string directory = full.substr(0, cut + 1);
  const std::string leaf = full.substr(cut + 1);
  std::string key;
  const Node* parent =
      TooLong(pattern) || HasWildcard(directory) ? nullptr : Resolve(directory, true, &key);
  if (parent == nullptr || parent->Kind != NodeKind::Directory || leaf.empty())
    return Outcome::NotFound;

  Search found;
  found.Open = true;
  const bool all = leaf == "*.*";
  if (all) {
    for (const char* dots : {".", ".."}) {
      FoundEntry entry;
      entry.Name = dots;
      entry.Directory = true;
      found.Entries.push_back(entry);
    }
  }
  for (const std::string& child : parent->Children) {
    const Node& node = nodes_.at(key + sep + child);
    const std::string& listed = node.LongName.empty() ? child : node.LongName;
    if (!all && !(HasWildcard(leaf) ? MatchesPattern(leaf.c_str(), listed.c_str()) : child == leaf))
      continue;
    FoundEntry entry;
    entry.Name = listed;
    if (level == SearchLevel::Full && !node.LongName.empty())
      entry.ShortName = child;
    entry.Directory = node.Kind != NodeKind::File;
    entry.ReparsePoint = node.Kind == NodeKind::Link;
    entry.Size = node.Kind == NodeKind::File ? node.Size : 0;
    entry.Created = node.Id;
    found.Entries.push_back(entry);
  }
  if (found.Entries.empty())
    return Outcome::NotFound;

  *first = found.Entries.front();
  found.Next = 1;
  std::size_t slot = 0;
  while (slot < searches_.size() && searches_[slot].Open)
    ++slot;
  if (slot == searches_.size())
    searches_.emplace_back();
  searches_[slot] = std::move(found);
  *search = static_cast<SearchId>(slot);
  return Outcome::Found;
}

bool FakePlatform::NextFound(SearchId search, FoundEntry* entry) {
  Search& open = searches_.at(static_cast<std::size_t>(search));
  if (open.Next >= open.Entries.size())
    return false;
  *entry = open.Entries[open.Next++];
  return true;
}

void FakePlatform::EndSearch(SearchId search) {
  searches_.at(static_cast<std::size_t>(search)) = Search{};
}

int FakePlatform::OpenSearchCount() const {
  int open = 0;
  for (const Search& search : searches_)
    open += search.Open ? 1 : 0;
  return open;
}

int FakePlatform::OpenInput(const std::string& name) {
  if (Fails(Call::OpenInput, name))
    throw IoError(5, "Access is denied.");
  if (HasWildcard(name))
    throw IoError(123, "The filename, directory name, or volume label syntax is incorrect.");
  const auto found = contents_.find(KeyOf(name));
  if (found == contents_.end())
    throw IoError(2, "The system cannot find the file specified.");
  inputContents_ = found->second;
  inputPosition_ = 0;
  inputOpen_ = true;
  return 7;
}

std::size_t FakePlatform::ReadInput(int, char* buffer, std::size_t capacity) {
  if (Fails(Call::ReadInput, std::string()))
    throw IoError(23, "Data error (cyclic redundancy check).");
  const std::size_t count = std::min(capacity, inputContents_.size() - inputPosition_);
  inputContents_.copy(buffer, count, inputPosition_);
  inputPosition_ += count;
  bytesRead_ += count;
  return count;
}

void FakePlatform::CloseInput(int) {
  inputOpen_ = false;
  if (Fails(Call::CloseInput, std::string()))
    throw IoError(6, "The handle is invalid.");
}

void FakePlatform::WriteLine(std::string_view text) {
  if (Fails(Call::WriteLine, std::string()))
    throw IoError(112, "There is not enough space on the disk.");
  output_.append(text);
  output_ += style_ == Style::Windows ? "\r\n" : "\n";
}

} // namespace tally
