// fake.cpp: the in-memory volume of the unit tests: building it, finding
// paths in it, and the seam's calls but for the listings
// (fake_listings.cpp).
//
// Keys are absolute paths without a trailing separator; a Windows root is
// "C:" or "\\server\share", the POSIX root is the empty key.
#include "platform/fake/fake.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/windows/paths.h"

namespace tally {
namespace {

// "C:" or "\\server\share" on Windows, the empty key on POSIX.
bool IsWindowsRootKey(const std::string& key) {
  // Without a leading "\\" a root has no separator at all: "C:" is one, "C:\a" is not.
  if (key.rfind("\\\\", 0) != 0)
    return key.find('\\') == std::string::npos;
  const std::size_t serverEnd = key.find('\\', 2);
  // A share root ends after the second name: "\\server\share" has one separator past the server's
  // start, "\\server\share\a" has two and is no root. A lone "\\server" counts as a root too.
  return serverEnd == std::string::npos || key.find('\\', serverEnd + 1) == std::string::npos;
}

// Matches `name` against a pattern of '*' and '?'; "*.*" matches every name,
// as the Windows search does.
bool MatchesPattern(const char* pattern, const char* name) {
  // Tested again at each step of the recursion, so a pattern that merely ends this way gains the
  // same rule: "a*.*" matches "abc", though that name has no dot.
  if (std::string(pattern) == "*.*")
    return true;
  if (*pattern == '\0')
    return *name == '\0';
  // The star stands for nothing, or takes one character and stays in force. The test for the end
  // of the name is what ends the second branch.
  if (*pattern == '*')
    return MatchesPattern(pattern + 1, name) ||
           (*name != '\0' && MatchesPattern(pattern, name + 1));
  // Must come before the last test: a '?' would otherwise match the terminator and read on past
  // the end of the name.
  if (*name == '\0')
    return false;
  return (*pattern == '?' || *pattern == *name) && MatchesPattern(pattern + 1, name + 1);
}

bool IsExtendedLength(const std::string& path) {
  return path.rfind("\\\\?\\", 0) == 0;
}

// Length of the root of a full Windows path: "C:\" or "\\server\share\".
std::size_t WindowsRootLength(const std::string& full) {
  if (full.rfind("\\\\", 0) != 0)
    return std::min<std::size_t>(full.size(), 3);
  const std::size_t serverEnd = full.find('\\', 2);
  const std::size_t shareEnd =
      serverEnd == std::string::npos ? std::string::npos : full.find('\\', serverEnd + 1);
  // "\\server\share\dir" gives 15, the separator after the share included; without that separator
  // the whole path is the root.
  return shareEnd == std::string::npos ? full.size() : shareEnd + 1;
}

// What the system's path expansion does to the names in a plain path: a
// component that a separator follows loses one trailing dot, the last one
// all its trailing dots and blanks. "." and ".." are not modelled.
std::string NormaliseComponents(const std::string& full) {
  std::string result = full.substr(0, WindowsRootLength(full));
  std::size_t start = result.size();
  while (start < full.size()) {
    std::size_t end = full.find('\\', start);
    const bool last = end == std::string::npos;
    if (last)
      end = full.size();
    std::string component = full.substr(start, end - start);
    if (component != "." && component != "..") {
      // "C:\a..\b. ." becomes "C:\a.\b": the middle name loses one dot, the last one its whole
      // tail. A path that ends in a separator has no last component here, so "C:\a.\" only loses
      // the one dot.
      if (!last && !component.empty() && component.back() == '.')
        component.pop_back();
      while (last && !component.empty() && (component.back() == '.' || component.back() == ' '))
        component.pop_back();
    }
    result += component;
    if (!last)
      result += '\\';
    // For the last component end is the full size, so this passes it and ends the loop.
    start = end + 1;
  }
  return result;
}

} // namespace

FakePlatform::FakePlatform(Style style) : style_(style) {
  if (style == Style::Posix) {
    conventions_.Separator = '/';
    conventions_.HasDriveParts = false;
    conventions_.SplitCommandLine = false;
    conventions_.LineFeedEndsLine = true;
    conventions_.LoneSurrogatesInNames = false;
    currentDirectory_ = "/";
    Ensure("", NodeKind::Directory);
  } else {
    currentDirectory_ = "C:\\";
    Ensure("C:", NodeKind::Directory);
  }
}

bool FakePlatform::HasWildcard(const std::string& name) {
  return name.find_first_of("*?") != std::string::npos;
}

// --- Building -----------------------------------------------------------

bool FakePlatform::IsRootKey(const std::string& key) const {
  return style_ == Style::Posix ? key.empty() : IsWindowsRootKey(key);
}

// Returns the node of a key, made if it is missing. A node that exists comes back as it is and
// `kind` is ignored, so adding a directory where a file stands leaves the file. Missing parents
// are made as directories, by recursion that ends at the root, which has no parent to be listed
// in.
FakePlatform::Node& FakePlatform::Ensure(const std::string& key, NodeKind kind) {
  auto found = nodes_.find(key);
  if (found != nodes_.end())
    return found->second;
  const std::size_t cut = key.rfind(conventions_.Separator);
  if (!IsRootKey(key)) {
    Node& parent = Ensure(key.substr(0, cut), NodeKind::Directory);
    // Children keeps the order in which entries were added, and a wildcard search in FindPlainFile
    // depends on it.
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

// The target is kept as a key and not looked up here, so a link may be added before its target, or
// without one; Resolve then finds nothing behind it.
void FakePlatform::AddDirectoryLink(const std::string& path, const std::string& target) {
  Ensure(KeyOf(path), NodeKind::Link).Target = KeyOf(target);
}

void FakePlatform::MarkOutsideCodePage(const std::string& path) {
  nodes_.at(KeyOf(path)).OutsideCodePage = true;
}

// Moves an entry and all below it. The nodes keep their Id and their Children, which hold bare
// names and so need no change. The new parent must exist already: unlike Ensure, this makes none.
void FakePlatform::MoveEntry(const std::string& from, const std::string& to) {
  const char sep = conventions_.Separator;
  const std::string fromKey = KeyOf(from);
  const std::string toKey = KeyOf(to);
  std::vector<std::pair<std::string, Node>> moved;
  for (auto node = nodes_.begin(); node != nodes_.end();) {
    const std::string& key = node->first;
    // The separator belongs to the prefix: moving "C:\a" must take "C:\a\x" along but leave
    // "C:\ab".
    if (key == fromKey || key.rfind(fromKey + sep, 0) == 0) {
      // The new key is built before the erase, as `key` refers into the node that goes. The nodes
      // wait in `moved` until the loop is over, so that it cannot meet them again under their new
      // keys.
      moved.emplace_back(toKey + key.substr(fromKey.size()), std::move(node->second));
      node = nodes_.erase(node);
    } else {
      ++node;
    }
  }
  auto& oldSiblings = nodes_.at(fromKey.substr(0, fromKey.rfind(sep))).Children;
  oldSiblings.erase(
      std::find(oldSiblings.begin(), oldSiblings.end(), fromKey.substr(fromKey.rfind(sep) + 1)));
  nodes_.at(toKey.substr(0, toKey.rfind(sep)))
      .Children.push_back(toKey.substr(toKey.rfind(sep) + 1));
  for (auto& node : moved)
    nodes_[node.first] = std::move(node.second);
}

void FakePlatform::AddInputFile(const std::string& path, const std::string& contents) {
  AddFile(path, static_cast<std::int64_t>(contents.size()));
  contents_[KeyOf(path)] = contents;
}

void FakePlatform::SetAllocationUnit(const std::string& volume, std::uint32_t bytesPerSector,
                                     std::uint32_t sectorsPerCluster) {
  // Kept under the name as given, not under a key: QueryAllocationUnit finds it only when asked
  // with the same spelling.
  units_[volume] = {bytesPerSector, sectorsPerCluster};
}

void FakePlatform::FailCalls(Call call, const std::string& path) {
  // An Nth of 0 fails each matching call, and an empty path matches every path.
  faults_.push_back({call, path, 0});
}

void FakePlatform::FailNthCall(Call call, int n, const std::string& path) {
  faults_.push_back({call, path, n});
}

// --- Lookup ---------------------------------------------------------------

bool FakePlatform::Fails(Call call, const std::string& path) {
  // Counts the call whether it fails or not. No lock is taken here; the calls that walkers make on
  // their threads hold it already.
  ++callCounts_[static_cast<int>(call)];
  bool fails = false;
  for (Fault& fault : faults_) {
    if (fault.Kind != call || (!fault.Path.empty() && fault.Path != path))
      continue;
    // Only matching calls are counted, and the loop goes on after a hit so that the other faults
    // keep their counts. With n = 2 the first matching call passes, the second fails and the third
    // passes again.
    ++fault.Seen;
    if (fault.Nth == 0 || fault.Nth == fault.Seen)
      fails = true;
  }
  const int onPath = ++callsOnPath_[{static_cast<int>(call), path}];
  if (fails)
    failed_.push_back({call, path, onPath});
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
  // A path from the root of the current drive: with "C:\" as the current directory, "\dir" becomes
  // "C:\dir".
  if (!path.empty() && path[0] == sep)
    return currentDirectory_.substr(0, 2) + path;
  return currentDirectory_ + (currentDirectory_.back() == sep ? "" : std::string(1, sep)) + path;
}

// Roots lose their separator as well: "C:\" becomes "C:" and "/" the empty key. Names are not
// normalised, so a test can build an entry whose name ends in a dot.
std::string FakePlatform::KeyOf(const std::string& path) const {
  std::string key = Absolute(path);
  while (!key.empty() && key.back() == conventions_.Separator)
    key.pop_back();
  return key;
}

std::string FakePlatform::FullForm(const std::string& path) const {
  if (path.empty() || IsExtendedLength(path))
    return path;
  std::string full = path;
  // Slashes are turned first, since Absolute looks only for the backslash.
  std::replace(full.begin(), full.end(), '/', '\\');
  return NormaliseComponents(Absolute(full));
}

std::string FakePlatform::SystemKey(const std::string& systemPath) const {
  // The UNC form is tested first because it also starts with the shorter prefix:
  // "\\?\UNC\server\share\a" becomes "\\server\share\a", "\\?\C:\a" becomes "C:\a". Extended paths
  // skip FullForm, so their trailing dots and blanks stay.
  std::string key = systemPath.rfind("\\\\?\\UNC\\", 0) == 0 ? "\\\\" + systemPath.substr(8)
                    : IsExtendedLength(systemPath)           ? systemPath.substr(4)
                                                             : FullForm(systemPath);
  while (!key.empty() && key.back() == '\\')
    key.pop_back();
  return key;
}

bool FakePlatform::Refused(const std::string& systemPath) const {
  return TooLong(systemPath) || (style_ == Style::Windows && !IsExtendedLength(systemPath) &&
                                 systemPath.size() > kLongestPlainPath);
}

// Turns a path as the program names it into a key. The key may be filled in even when the answer
// is false, so callers use it only on true.
bool FakePlatform::NamedKey(const std::string& path, std::string* key) const {
  if (path.empty())
    return false;
  if (style_ == Style::Posix) {
    *key = KeyOf(path);
    return !TooLong(path);
  }
  WideString ignored;
  // Only whether the path converts matters; the wide text is dropped.
  if (pathText_ == PathText::Utf8 && !WideFromUtf8(path, &ignored))
    return false;
  const std::string system = NamedPathForSystem(path, FullForm(path));
  *key = SystemKey(system);
  return !Refused(system);
}

// Walks from the root one component at a time and returns null where a name is missing or
// something other than a directory would have to be entered. `keyOut` receives the key after links
// were followed, which is the one that children's keys must be built on.
const FakePlatform::Node* FakePlatform::Resolve(const std::string& full, bool followLast,
                                                std::string* keyOut, NamedBy namedBy) const {
  const char sep = conventions_.Separator;
  // Split into the root and the components below it.
  std::size_t start = 1;
  std::string key;
  if (style_ == Style::Windows) {
    if (full.empty())
      return nullptr;
    start = WindowsRootLength(full);
    key = full.substr(0, start);
    if (!key.empty() && key.back() == sep)
      key.pop_back();
  }
  auto root = nodes_.find(key);
  if (root == nodes_.end())
    return nullptr;
  const Node* node = &root->second;
  int hops = 0;
  while (start < full.size()) {
    std::size_t end = full.find(sep, start);
    if (end == std::string::npos)
      end = full.size();
    const std::string component = full.substr(start, end - start);
    start = end + 1;
    if (component.empty())
      continue;
    if (node->Kind != NodeKind::Directory)
      return nullptr;
    key += sep + component;
    const auto found = nodes_.find(key);
    if (found == nodes_.end() || (found->second.OutsideCodePage && namedBy == NamedBy::CodePage))
      return nullptr;
    node = &found->second;
    // True only when no separator follows: in "/link/" start ends equal to the size, so the link
    // is followed even without `followLast`.
    const bool last = start > full.size();
    while (node->Kind == NodeKind::Link && (!last || followLast)) {
      // Hops are counted over the whole path, so links that point at each other end here instead
      // of looping for ever.
      if (++hops > 4096) // the system's own limit on links in one name
        return nullptr;
      // Later components are looked up below the target: with "C:\link" leading to "C:\a",
      // "C:\link\b" goes on to "C:\a\b".
      key = node->Target;
      const auto target = nodes_.find(key);
      if (target == nodes_.end())
        return nullptr;
      node = &target->second;
    }
  }
  if (keyOut)
    *keyOut = key;
  return node;
}

// --- The seam -------------------------------------------------------------

// As the system platforms do: on POSIX a UTF-8 path is bytes like any other;
// on Windows the code page's lead bytes no longer split it.
void FakePlatform::SetPathText(PathText text) {
  // Setting the same text twice must do nothing: a second switch to UTF-8 would save the emptied
  // table over the code page's lead bytes.
  if (style_ == Style::Posix || text == pathText_)
    return;
  if (text == PathText::Utf8) {
    codePageLeadBytes_ = conventions_.LeadBytes;
    conventions_.LeadBytes = LeadByteTable{};
  } else {
    conventions_.LeadBytes = codePageLeadBytes_;
  }
  pathText_ = text;
}

// The questions about single paths and the list's reads hold the lock as
// the stacks' calls do: the walkers that measure a response file's lines at
// once ask them on their threads.
std::string FakePlatform::FullPathName(const std::string& path) {
  Locked held(lock_);
  // Fails comes first so that a call with an empty path is counted too.
  if (Fails(Call::FullPathName, path) || path.empty())
    return std::string();
  return style_ == Style::Windows ? FullForm(path) : Absolute(path);
}

bool FakePlatform::QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                                       std::uint32_t* sectorsPerCluster) {
  Locked held(lock_);
  // Noted before the fault test, so failed queries are in the list as well.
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

// Windows: the first entry that a search for the path finds. "*.*" finds
// the directory's "." first, another wildcard the first entry whose name
// matches it, a plain name the entry of that name; a wildcard before the
// last component names nothing. POSIX: what stat() finds, links followed.
// POSIX: one device holds every path.
bool FakePlatform::FindPlainFile(const std::string& path, std::int64_t* size, VolumeId* volume) {
  Locked held(lock_);
  std::string key;
  // The path must not be empty, as its last character is read before NamedKey looks at it.
  if (Fails(Call::FindPlainFile, path) || path.back() == conventions_.Separator ||
      !NamedKey(path, &key))
    return false;
  const Node* found = nullptr;
  if (style_ == Style::Posix) {
    found = Resolve(key, true);
  } else if (!IsRootKey(key)) { // the search finds no entry for a root
    const std::size_t cut = key.rfind('\\');
    const std::string directory = key.substr(0, cut);
    const std::string leaf = key.substr(cut + 1);
    std::string directoryKey;
    const Node* parent =
        HasWildcard(directory) ? nullptr : Resolve(directory, true, &directoryKey, NamedNow());
    // "*.*" finds "." first, which is a directory and so never a plain file.
    if (parent == nullptr || parent->Kind != NodeKind::Directory || leaf == "*.*")
      return false;
    // The search stops at the first match whatever its kind: where a directory added earlier
    // matches the wildcard, the answer is false even if a file matches later.
    for (const std::string& child : parent->Children) {
      const Node& node = nodes_.at(directoryKey + '\\' + child);
      if (HasWildcard(leaf)
              ? MatchesPattern(leaf.c_str(), child.c_str())
              : child == leaf && (!node.OutsideCodePage || NamedNow() == NamedBy::Listing)) {
        found = &node;
        break;
      }
    }
  }
  if (found == nullptr || found->Kind != NodeKind::File)
    return false;
  *size = found->Size;
  if (style_ == Style::Posix)
    *volume = VolumeId{1, true};
  return true;
}

bool FakePlatform::IsExistingDirectory(const std::string& path, VolumeId* volume) {
  Locked held(lock_);
  std::string key;
  if (Fails(Call::IsExistingDirectory, path) || HasWildcard(path) || !NamedKey(path, &key))
    return false;
  // Links are followed to the end, so a link to a directory counts as one.
  const Node* node = Resolve(key, true, nullptr, NamedNow());
  if (node == nullptr || node->Kind != NodeKind::Directory)
    return false;
  if (style_ == Style::Posix)
    *volume = VolumeId{1, true};
  return true;
}

int FakePlatform::OpenInput(const std::string& name) {
  if (Fails(Call::OpenInput, name))
    throw IoError(5, "Access is denied.");
  if (HasWildcard(name))
    throw IoError(123, "The filename, directory name, or volume label syntax is incorrect.");
  std::string key;
  const auto found = NamedKey(name, &key) ? contents_.find(key) : contents_.end();
  if (found == contents_.end())
    throw IoError(2, "The system cannot find the file specified.");
  inputContents_ = found->second;
  inputPosition_ = 0;
  inputOpen_ = true;
  // Reads and closes ignore the handle; there is one input at a time, held in the members set
  // above.
  return 7;
}

std::size_t FakePlatform::ReadInput(int, char* buffer, std::size_t capacity) {
  Locked held(lock_);
  if (Fails(Call::ReadInput, std::string()))
    throw IoError(23, "Data error (cyclic redundancy check).");
  // Ten bytes read with a capacity of 4 come as 4, 4, 2 and then 0, which marks the end.
  const std::size_t count = std::min(capacity, inputContents_.size() - inputPosition_);
  inputContents_.copy(buffer, count, inputPosition_);
  inputPosition_ += count;
  bytesRead_ += count;
  return count;
}

void FakePlatform::CloseInput(int) {
  // Cleared before the fault test, so the input counts as closed even when the close fails.
  inputOpen_ = false;
  if (Fails(Call::CloseInput, std::string()))
    throw IoError(6, "The handle is invalid.");
}

void FakePlatform::WriteLine(std::string_view text) {
  // A line that fails leaves no trace in output_ or in the record.
  if (Fails(Call::WriteLine, std::string()))
    throw IoError(112, "There is not enough space on the disk.");
  output_.append(text);
  output_ += style_ == Style::Windows ? "\r\n" : "\n";
  Record("out " + std::string(text));
}

} // namespace tally
