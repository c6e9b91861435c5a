// fake.cpp: the in-memory volume of the unit tests.
//
// Keys are absolute paths without a trailing separator; a Windows root is
// "C:" or "\\server\share", the POSIX root is the empty key.
#include "platform/fake.h"

#include <algorithm>

#include "platform/errors.h"

namespace tally {
namespace {

// "C:" or "\\server\share" on Windows, the empty key on POSIX.
bool IsWindowsRootKey(const std::string& key) {
  // "C:" has no backslash and is a root, "C:\a" is not. For "\\srv\share" the search from index 2
  // finds the separator after "srv" and none after that, so it is a root, while "\\srv\share\d" is
  // not. A bare "\\srv" counts as a root too, which is where Ensure stops climbing.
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
  // The test is made again at each recursive step, so a pattern that merely ends in "*.*" needs no
  // dot in the name either: "a*.*" matches "abc".
  if (std::string(pattern) == "*.*")
    return true;
  if (*pattern == '\0')
    return *name == '\0';
  // A star either stands for nothing, and the pattern moves on, or takes one character and stays.
  // "*.c" against "a.c" first fails with ".c" against "a.c", then takes the "a" and succeeds. The
  // check for the end of the name keeps the recursion inside the string.
  if (*pattern == '*')
    return MatchesPattern(pattern + 1, name) ||
           (*name != '\0' && MatchesPattern(pattern, name + 1));
  // A '?' must have a character to stand for, so "a?" does not match "a".
  if (*name == '\0')
    return false;
  // The comparison is exact, upper and lower case included.
  return (*pattern == '?' || *pattern == *name) && MatchesPattern(pattern + 1, name + 1);
}

} // namespace

// The root node has to exist before any lookup, since Resolve starts from it. On Windows only "C:"
// is made here; another drive or share appears when Ensure first climbs to it.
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

// Returns the node of a key and creates it, with its missing parents as directories, if need be. A
// node that exists is returned as it is and `kind` is ignored. For "C:\a\b" the recursion makes
// "C:\a", which enters "a" under "C:", and then "b" is entered under "C:\a".
FakePlatform::Node& FakePlatform::Ensure(const std::string& key, NodeKind kind) {
  auto found = nodes_.find(key);
  if (found != nodes_.end())
    return found->second;
  // For a root the position is not used. For the POSIX key "/a" it is 0, so the parent key is the
  // empty root key.
  const std::size_t cut = key.rfind(conventions_.Separator);
  if (!IsRootKey(key)) {
    Node& parent = Ensure(key.substr(0, cut), NodeKind::Directory);
    // Children keep the order in which they were added, and listings and searches give them in
    // that order.
    parent.Children.push_back(key.substr(cut + 1));
  }
  Node& node = nodes_[key];
  node.Kind = kind;
  // Each new node takes the next number. IdentifyOf reports it as the identity of a directory, and
  // it stays with the node through MoveEntry.
  node.Id = nextId_++;
  return node;
}

// Adding the same path again changes only the size.
void FakePlatform::AddFile(const std::string& path, std::int64_t size) {
  Ensure(KeyOf(path), NodeKind::File).Size = size;
}

void FakePlatform::AddDirectory(const std::string& path) {
  Ensure(KeyOf(path), NodeKind::Directory);
}

// The target is stored as a key and is not looked up, so it may be added later. Until it exists,
// Resolve finds nothing through the link.
void FakePlatform::AddDirectoryLink(const std::string& path, const std::string& target) {
  Ensure(KeyOf(path), NodeKind::Link).Target = KeyOf(target);
}

// The path must have been added before, or at() throws. The node keeps its key, so paths still
// reach it by the old name; only what StartSearch lists and matches changes.
void FakePlatform::SetLongName(const std::string& path, const std::string& longName) {
  nodes_.at(KeyOf(path)).LongName = longName;
}

// Moves an entry with all that lies below it by giving each node a new key: with "/a" moved to
// "/b", "/a/x" becomes "/b/x". Links keep their Target, so one that pointed into the old place no
// longer finds it.
void FakePlatform::MoveEntry(const std::string& from, const std::string& to) {
  const char sep = conventions_.Separator;
  const std::string fromKey = KeyOf(from);
  const std::string toKey = KeyOf(to);
  // The nodes are set aside and inserted after the loop. Inserted at once, a new key that also
  // begins with the old one could be met and moved again.
  std::vector<std::pair<std::string, Node>> moved;
  for (auto node = nodes_.begin(); node != nodes_.end();) {
    const std::string& key = node->first;
    // The separator after the prefix keeps a sibling such as "/ab" in place when "/a" moves.
    if (key == fromKey || key.rfind(fromKey + sep, 0) == 0) {
      // `key` refers into the map's entry, so the new key must be built before the erase.
      moved.emplace_back(toKey + key.substr(fromKey.size()), std::move(node->second));
      node = nodes_.erase(node);
    } else {
      ++node;
    }
  }
  // The moved entry must be in its parent's list, because erase needs a real position. The new
  // parent must already exist, since at() throws otherwise; a move into the entry's own subtree
  // fails there as well.
  auto& oldSiblings = nodes_.at(fromKey.substr(0, fromKey.rfind(sep))).Children;
  oldSiblings.erase(std::find(oldSiblings.begin(), oldSiblings.end(),
                              fromKey.substr(fromKey.rfind(sep) + 1)));
  nodes_.at(toKey.substr(0, toKey.rfind(sep))).Children.push_back(toKey.substr(toKey.rfind(sep) + 1));
  for (auto& node : moved)
    nodes_[node.first] = std::move(node.second);
}

// The node gives listings and FindPlainFile the size, while contents_ holds the bytes for
// OpenInput. The size is taken from the bytes, so the two agree.
void FakePlatform::AddInputFile(const std::string& path, const std::string& contents) {
  AddFile(path, static_cast<std::int64_t>(contents.size()));
  contents_[KeyOf(path)] = contents;
}

// The volume is stored as spelled here, and QueryAllocationUnit has to be asked with the same
// text.
void FakePlatform::SetAllocationUnit(const std::string& volume, std::uint32_t bytesPerSector,
                                     std::uint32_t sectorsPerCluster) {
  units_[volume] = {bytesPerSector, sectorsPerCluster};
}

// The 0 makes the fault hit every matching call. An empty path matches calls on any path.
void FakePlatform::FailCalls(Call call, const std::string& path) {
  faults_.push_back({call, path, 0});
}

// Counting starts at 1 with the first matching call after the fault was added, so n = 2 lets one
// call pass and fails the next.
void FakePlatform::FailNthCall(Call call, int n, const std::string& path) {
  faults_.push_back({call, path, n});
}

// --- Lookup ---------------------------------------------------------------

bool FakePlatform::Fails(Call call, const std::string& path) {
  // Calls are counted whether they fail or not, which is why the seam's methods ask Fails before
  // they look at their arguments.
  ++callCounts_[static_cast<int>(call)];
  bool fails = false;
  for (Fault& fault : faults_) {
    // Paths are compared as the caller wrote them, not as keys: a fault on "C:\a" does not hit a
    // call with "C:\a\".
    if (fault.Kind != call || (!fault.Path.empty() && fault.Path != path))
      continue;
    // The loop goes on after a hit so that each fault keeps its own count of the calls it matches.
    ++fault.Seen;
    if (fault.Nth == 0 || fault.Nth == fault.Seen)
      fails = true;
  }
  // The number of this call among those of its kind on this path goes into failed_, so a record
  // tells which of several equal calls failed.
  const int onPath = ++callsOnPath_[{static_cast<int>(call), path}];
  if (fails)
    failed_.push_back({call, path, onPath});
  return fails;
}

// Only puts a prefix before a relative path. "." and ".." and doubled separators stay in the text.
std::string FakePlatform::Absolute(const std::string& path) const {
  const char sep = conventions_.Separator;
  if (style_ == Style::Posix)
    return !path.empty() && path[0] == '/' ? path : currentDirectory_ + "/" + path;
  // A path with a server or with a drive and a separator is already complete.
  if (path.rfind("\\\\", 0) == 0 || (path.size() >= 3 && path[1] == ':' && path[2] == sep))
    return path;
  if (path.size() == 2 && path[1] == ':')
    return path + sep; // a bare drive: the fake keeps one directory per drive, its root
  // A path from the root of the current drive takes the drive from the first two characters of the
  // current directory: "\a" becomes "C:\a" when that is "C:\".
  if (!path.empty() && path[0] == sep)
    return currentDirectory_.substr(0, 2) + path;
  // A root as current directory already ends in a separator: "C:\" and "a" give "C:\a", while
  // "C:\x" needs one added to give "C:\x\a".
  return currentDirectory_ + (currentDirectory_.back() == sep ? "" : std::string(1, sep)) + path;
}

std::string FakePlatform::KeyOf(const std::string& path) const {
  // Stripping the separators makes "C:\a\" and "C:\a" one key, turns "C:\" into "C:" and turns "/"
  // into the empty key.
  std::string key = Absolute(path);
  while (!key.empty() && key.back() == conventions_.Separator)
    key.pop_back();
  return key;
}

// Walks from the root one component at a time and swaps the key for the target whenever it follows
// a link. Returns null when a component is missing, when something that is no directory has
// components below it, or when there are too many links.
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
    // For "\\srv\share\d" the key becomes "\\srv\share" and the walk starts at "d". Without a
    // share, or with nothing after it, the whole text is the root and the loop does not run.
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
    // The root key is empty and the first component follows the leading slash. For "/" the full
    // key is empty, so the loop is skipped and the root is returned.
    start = 1;
  }
  auto node = nodes_.find(key);
  if (node == nodes_.end())
    return nullptr;
  // Counts links over the whole path, not per component, so a cycle of links ends at the limit.
  int hops = 0;
  while (start < full.size()) {
    std::size_t end = full.find(sep, start);
    if (end == std::string::npos)
      end = full.size();
    const std::string component = full.substr(start, end - start);
    // After the last component this lies one past the length, which is how `last` is told below:
    // in "/a/b", of length 4, "a" leaves 3 and "b" leaves 5.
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
    // Links in the middle of a path are followed in any case, the last one only on request. The
    // loop handles a link that leads to another link.
    while (node->second.Kind == NodeKind::Link && (!last || followLast)) {
      if (++hops > 4096) // the system's own limit on links in one name
        return nullptr;
      // From here on the key is the target's, so the remaining components are looked up below the
      // target.
      key = node->second.Target;
      node = nodes_.find(key);
      if (node == nodes_.end())
        return nullptr;
    }
  }
  // The caller gets the key with the links resolved. On failure *keyOut is left as it was.
  if (keyOut)
    *keyOut = key;
  return &node->second;
}

// --- The seam -------------------------------------------------------------

std::string FakePlatform::FullPathName(const std::string& path) {
  // An empty string is the sign of failure.
  if (Fails(Call::FullPathName, path) || path.empty())
    return std::string();
  return Absolute(path);
}

bool FakePlatform::QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                                       std::uint32_t* sectorsPerCluster) {
  // Noted before the fault check, so a failed question is on record too.
  volumeQueries_.push_back(volume);
  if (Fails(Call::QueryAllocationUnit, volume))
    return false;
  // A volume that SetAllocationUnit never named fails, and the two results stay unwritten.
  const auto unit = units_.find(volume);
  if (unit == units_.end())
    return false;
  *bytesPerSector = unit->second.first;
  *sectorsPerCluster = unit->second.second;
  return true;
}

bool FakePlatform::FindPlainFile(const std::string& path, std::int64_t* size) {
  // The fault check comes first so that the call is counted even if the path is refused. The empty
  // path must be ruled out before back() is called.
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
  // A link to a directory counts as a directory, since the last link is followed.
  const Node* node = Resolve(path, true);
  return node != nullptr && node->Kind == NodeKind::Directory;
}

// --- Listing stacks --------------------------------------------------------

// A listing on its way between two stacks; closed if no stack takes it.
class FakeDetachedListing final : public DetachedListing {
public:
  FakeDetachedListing(FakePlatform& fake, int listing) : fake_(fake), listing_(listing) {}
  // Closes the listing only if Take has not moved it on; Take leaves -1 behind.
  ~FakeDetachedListing() override {
    if (listing_ >= 0) {
      Locked held(fake_.lock_);
      fake_.CloseAt(listing_);
    }
  }
  int Take() {
    const int listing = listing_;
    listing_ = -1;
    return listing;
  }

private:
  FakePlatform& fake_;
  int listing_;
};

// One walker's stack: its handles are positions in it, and it refuses what
// the walk must never do (a listing out of stack order).
class FakeListingStack final : public ListingStack {
public:
  // The stack keeps a reference, so the fake must outlive it: the destructor still closes listings
  // there.
  explicit FakeListingStack(FakePlatform& fake) : fake_(fake) {}
  ~FakeListingStack() override {
    Locked held(fake_.lock_);
    for (const int listing : open_)
      fake_.CloseAt(listing);
  }

  ListingHandle OpenListing(const std::string& directoryPath, ListingHandle parent,
                            std::string_view name) override {
    Locked held(fake_.lock_);
    // Only the deepest listing may get a child. With listings 0 and 1 open, parent 1 is accepted
    // and parent 0 is refused.
    if (parent != Deepest())
      return kNoListing;
    int listing = -1;
    if (parent == kNoListing) {
      listing = fake_.OpenAt(directoryPath, -1);
    } else {
      const FakePlatform::Listing& above = fake_.listings_.at(open_.back());
      // The child's path ends in a separator like its parent's, so the next level can append to it
      // directly: "C:\a\" and "b" give "C:\a\b\". The path that opens the first listing has to end
      // in one as well.
      listing = fake_.OpenAt(above.Path + std::string(name) + fake_.conventions_.Separator,
                             open_.back());
    }
    if (listing < 0)
      return kNoListing;
    open_.push_back(listing);
    return Deepest();
  }
  bool NextEntry(ListingHandle listing, DirectoryEntry* entry) override {
    Locked held(fake_.lock_);
    return fake_.NextOf(At(listing), entry);
  }
  bool IdentifyListing(ListingHandle listing, DirectoryId* id) override {
    Locked held(fake_.lock_);
    return fake_.IdentifyOf(At(listing), id);
  }
  void CloseListing(ListingHandle listing) override {
    Locked held(fake_.lock_);
    // A close out of order is ignored, and the listing stays open until its turn or until the
    // stack goes.
    if (listing != Deepest())
      return;
    fake_.CloseAt(open_.back());
    open_.pop_back();
  }
  std::unique_ptr<DetachedListing> Detach(ListingHandle listing) override {
    Locked held(fake_.lock_);
    if (listing != Deepest())
      return nullptr;
    // The detached object is made before the id leaves the stack, so a failed allocation leaves
    // the listing with its owner.
    auto detached = std::make_unique<FakeDetachedListing>(fake_, open_.back());
    open_.pop_back();
    ++fake_.handedOver_;
    return detached;
  }
  ListingHandle Adopt(std::unique_ptr<DetachedListing> detached) override {
    auto* mine = static_cast<FakeDetachedListing*>(detached.get());
    // Taking the id empties the detached object, so its destructor closes nothing when the
    // parameter goes.
    const int listing = mine->Take();
    Locked held(fake_.lock_);
    // Only an empty stack can adopt. Otherwise the listing is closed here, because after Take
    // nobody else holds its id.
    if (!open_.empty()) {
      fake_.CloseAt(listing);
      return kNoListing;
    }
    open_.push_back(listing);
    return Deepest();
  }
  void LimitOpenListings(std::size_t) override {}

private:
  // The cast comes before the subtraction, so an empty stack gives -1 and not a huge unsigned
  // number.
  ListingHandle Deepest() const { return static_cast<ListingHandle>(open_.size()) - 1; }
  // at() throws on a handle that is not on the stack.
  int At(ListingHandle listing) const { return open_.at(static_cast<std::size_t>(listing)); }

  FakePlatform& fake_;
  std::vector<int> open_; // ids of the fake's listings, deepest last
};

std::unique_ptr<ListingStack> FakePlatform::NewListingStack(std::size_t) {
  ++stacksMade_;
  return std::make_unique<FakeListingStack>(*this);
}

int FakePlatform::OpenAt(const std::string& directoryPath, int) {
  // The hook runs before the path is looked up, so a test can change the volume just ahead of the
  // open.
  if (onOpenListing_)
    onOpenListing_(directoryPath);
  if (Fails(Call::OpenListing, directoryPath))
    return -1;
  Listing listing{directoryPath, std::string(), 0, kNoListing};
  if (style_ == Style::Windows) {
    listing.Search = windows_.OpenListing(directoryPath);
    if (listing.Search == kNoListing)
      return -1;
    // On Windows the entries come from the search; the key is needed only by IdentifyOf.
    Resolve(directoryPath, true, &listing.Key);
  } else {
    const Node* node =
        TooLong(directoryPath) ? nullptr : Resolve(directoryPath, true, &listing.Key);
    if (node == nullptr || node->Kind != NodeKind::Directory)
      return -1;
  }
  // Ids are not used twice, so a late CloseAt with an old id cannot close another listing.
  const int id = nextListing_++;
  listings_.emplace(id, listing);
  if (OpenListingCount() > mostOpenListings_)
    mostOpenListings_ = OpenListingCount();
  return id;
}

bool FakePlatform::NextOf(int listing, DirectoryEntry* entry) {
  Listing& open = listings_.at(listing);
  // A failed read and the end of the listing both come back as false.
  if (Fails(Call::NextEntry, open.Path))
    return false;
  if (style_ == Style::Windows)
    return windows_.NextEntry(open.Search, entry);
  // The directory is looked up by key at each call and not kept as a pointer, since MoveEntry may
  // take the node away between two calls.
  const auto directory = nodes_.find(open.Key);
  // Positions 0 and 1 are "." and "..", so the third call has index 2 and reads Children[0].
  const std::size_t index = open.Next++;
  *entry = DirectoryEntry{};
  if (index < 2) {
    entry->Name = index == 0 ? "." : "..";
    entry->Kind = EntryKind::Directory;
    return true;
  }
  // A directory moved or removed while it is listed has nothing more.
  if (directory == nodes_.end() || index - 2 >= directory->second.Children.size())
    return false;
  const std::string& name = directory->second.Children[index - 2];
  const auto child = nodes_.find(open.Key + conventions_.Separator + name);
  if (child == nodes_.end())
    return false;
  entry->Name = name;
  // A link is listed as a directory of size 0, whatever it leads to.
  entry->Kind = child->second.Kind == NodeKind::File ? EntryKind::File : EntryKind::Directory;
  entry->Size = child->second.Kind == NodeKind::File ? child->second.Size : 0;
  // POSIX cannot rule out a loop anywhere
  entry->MayLoop = child->second.Kind != NodeKind::File;
  return true;
}

bool FakePlatform::IdentifyOf(int listing, DirectoryId* id) {
  const Listing& open = listings_.at(listing);
  if (Fails(Call::IdentifyListing, open.Path))
    return false;
  const auto node = nodes_.find(open.Key);
  if (node == nodes_.end())
    return false;
  id->Volume = 1;
  // The listing's key has its links resolved, so a directory reached directly and through a link
  // reports the same number.
  id->Object = node->second.Id;
  return true;
}

void FakePlatform::CloseAt(int listing) {
  const auto open = listings_.find(listing);
  if (open == listings_.end())
    return;
  if (style_ == Style::Windows)
    windows_.CloseListing(open->second.Search);
  listings_.erase(open);
}

// --- The Windows system search ---------------------------------------------

// "*.*" lists a directory with its "." and ".."; another wildcard name gives
// the entries whose long names match it; a plain name gives the entry that
// paths reach by it. A wildcard before the last component names nothing.
SearchCalls::Outcome FakePlatform::StartSearch(const std::string& pattern, SearchLevel level,
                                               SearchId* search, FoundEntry* first) {
  // A rejected search is counted as well.
  ++searchesStarted_[static_cast<int>(level)];
  if (level == SearchLevel::Basic && rejectBasicSearch_)
    return Outcome::LevelRejected;
  const char sep = conventions_.Separator;
  const std::string full = Absolute(pattern);
  // "C:\a\*.c" splits into "C:\a\" and "*.c". A pattern that ends in a separator leaves an empty
  // leaf and finds nothing.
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
  // The two dot entries make "*.*" succeed even in an empty directory.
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
    // Wildcards look at the listed name, a plain leaf at the name in the key. An entry "LONGNA~1"
    // with the long name "Long name" is found by "Long*" and by "LONGNA~1", but not by "Long
    // name".
    if (!all && !(HasWildcard(leaf) ? MatchesPattern(leaf.c_str(), listed.c_str()) : child == leaf))
      continue;
    FoundEntry entry;
    entry.Name = listed;
    // The short name is given only at the full level and only if it differs in kind from the
    // listed one, that is, if a long name was set.
    if (level == SearchLevel::Full && !node.LongName.empty())
      entry.ShortName = child;
    entry.Directory = node.Kind != NodeKind::File;
    entry.ReparsePoint = node.Kind == NodeKind::Link;
    entry.Size = node.Kind == NodeKind::File ? node.Size : 0;
    // The node's number serves as the creation time, which sets entries apart and survives a move.
    entry.Created = node.Id;
    found.Entries.push_back(entry);
  }
  // Nothing has been put into searches_ yet, so a search without a match needs no EndSearch.
  if (found.Entries.empty())
    return Outcome::NotFound;

  *first = found.Entries.front();
  // The first entry is already handed out, so NextFound goes on with the second.
  found.Next = 1;
  // The lowest free slot is used again: with 0, 1 and 2 started and 1 ended, the next search gets
  // 1. A SearchId is therefore good only until its EndSearch.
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
  // The slot is emptied, not erased, because the ids of the other searches are positions in the
  // vector.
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
  // Only files from AddInputFile have contents. One made by AddFile is listed with its size but
  // cannot be opened.
  const auto found = contents_.find(KeyOf(name));
  if (found == contents_.end())
    throw IoError(2, "The system cannot find the file specified.");
  // There is one input at a time: opening replaces the contents and starts again at 0. The handle
  // is the same each time, and ReadInput and CloseInput ignore it.
  inputContents_ = found->second;
  inputPosition_ = 0;
  inputOpen_ = true;
  return 7;
}

std::size_t FakePlatform::ReadInput(int, char* buffer, std::size_t capacity) {
  // Reads carry no path, so only a fault with an empty path can match them. The same holds for
  // CloseInput and WriteLine.
  if (Fails(Call::ReadInput, std::string()))
    throw IoError(23, "Data error (cyclic redundancy check).");
  // With 10 bytes and a capacity of 4, the calls return 4, 4, 2 and then 0, which marks the end.
  const std::size_t count = std::min(capacity, inputContents_.size() - inputPosition_);
  inputContents_.copy(buffer, count, inputPosition_);
  inputPosition_ += count;
  bytesRead_ += count;
  return count;
}

void FakePlatform::CloseInput(int) {
  // Set before the fault check, so the input counts as closed even if the close reports an error.
  inputOpen_ = false;
  if (Fails(Call::CloseInput, std::string()))
    throw IoError(6, "The handle is invalid.");
}

void FakePlatform::WriteLine(std::string_view text) {
  if (Fails(Call::WriteLine, std::string()))
    throw IoError(112, "There is not enough space on the disk.");
  // The fault check comes before this, so a failed write leaves no part of the line.
  output_.append(text);
  output_ += style_ == Style::Windows ? "\r\n" : "\n";
}

} // namespace tally
