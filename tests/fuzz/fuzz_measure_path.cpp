// fuzz_measure_path.cpp: fuzzes MeasurePath over a fake volume built from
// the input.
//
// The input builds a tree of files, directories and directory links (names
// of any bytes but the separator, links that close cycles or lead nowhere,
// sizes of 4 GiB and more), picks the measured path, the volume's answer, a
// path limit, up to three failing calls, and how many walkers share the
// walk and in which order their steps run (idle ones take the stats of
// others' listings too). A model of the same tree, walked
// here by the rules tally documents, must give exactly the fault-free
// record; with faults the record must stay consistent, never count more
// than the rules allow, and every listing must be closed again.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "measure/measure_path.h"
#include "measure/path_text.h"
#include "platform/fake/fake.h"

namespace {

using tally::FakePlatform;
using Call = FakePlatform::Call;

constexpr int kNoTarget = -1;   // a link that leads nowhere
constexpr int kHopLimit = 4096; // the fake's limit on links in one name
// Links can make a walk exponential in the size of the tree, and every
// listing opened resolves its whole path again, links included. Inputs
// whose walk would cost more than this (entries, listings and link hops)
// are not run.
constexpr std::uint64_t kWorkBudget = 200000;

enum class Kind { File, Directory, Link };

struct Node {
  Kind kind = Kind::Directory;
  std::string name;
  std::string path; // the canonical path, links not followed
  std::int64_t size = 0;
  int target = kNoTarget;
  std::vector<int> children;
};

struct Model {
  bool windows = true;
  std::vector<Node> nodes; // 0 is the root
  char Separator() const { return windows ? '\\' : '/'; }
  std::string MissingTarget() const { return windows ? "Q:\\gone" : "//gone"; }
};

struct Expected {
  std::int32_t count = 0;
  std::uint64_t total = 0; // sums wrap like the record's fields
  std::uint64_t used = 0;
  std::uint64_t work = 0;
  bool overBudget = false;
};

// The directory node that `index` leads to through links, and the number of
// links passed; nullopt when it leads to no directory.
std::optional<int> ResolveDirectory(const Model& model, int index, int* hops) {
  while (index != kNoTarget && model.nodes[static_cast<std::size_t>(index)].kind == Kind::Link) {
    if (++*hops > kHopLimit)
      return std::nullopt;
    index = model.nodes[static_cast<std::size_t>(index)].target;
  }
  if (index == kNoTarget || model.nodes[static_cast<std::size_t>(index)].kind != Kind::Directory)
    return std::nullopt;
  return index;
}

bool HasWildcard(const std::string& text) {
  return text.find_first_of("*?") != std::string::npos;
}

struct Walker {
  const Model& model;
  std::size_t pathLimit; // 0: none
  std::uint64_t cluster; // for the used bytes
  bool checkLoops;       // false: as if no directory could tell its identity
  Expected result;
  std::vector<int> open; // the directories of the open listings, outermost first

  // A listing's path is too long when the search of it is: on Windows
  // "\\?\" before the path and "*" after it.
  bool TooLong(std::size_t pathLength) const {
    const std::size_t searched = pathLength + (model.windows ? 5 : 0);
    return pathLimit != 0 && searched > pathLimit;
  }

  void Walk(int directory, std::size_t pathLength, int hops) {
    if (++result.work > kWorkBudget) {
      result.overBudget = true;
      return;
    }
    open.push_back(directory);
    for (const int index : model.nodes[static_cast<std::size_t>(directory)].children) {
      if (result.overBudget)
        break;
      const Node& child = model.nodes[static_cast<std::size_t>(index)];
      ++result.work;
      if (child.kind == Kind::File) {
        const auto size = static_cast<std::uint64_t>(child.size);
        ++result.count;
        result.total += size;
        result.used += size + (cluster - size % cluster) % cluster;
        continue;
      }
      // Windows names hold no wildcards: the system refuses a path through
      // one.
      if (model.windows && HasWildcard(child.name))
        continue;
      const std::size_t childLength = pathLength + child.name.size() + 1;
      int childHops = hops;
      const std::optional<int> target = ResolveDirectory(model, index, &childHops);
      result.work += static_cast<std::uint64_t>(childHops);
      if (!target || TooLong(childLength))
        continue;
      // A directory reached again below itself is not entered twice, be it
      // through a link or as the plain child of a directory a link led to.
      if (checkLoops && std::find(open.begin(), open.end(), *target) != open.end())
        continue;
      Walk(*target, childLength, childHops);
    }
    open.pop_back();
  }
};

void SetShiftJisLeadBytes(tally::LeadByteTable& table) {
  for (unsigned b = 0x81; b <= 0xFC; ++b)
    table[b] = b <= 0x9F || b >= 0xE0;
}

// True when the system's normalisation of a plain Windows path changes
// `path`: a name that ends in a dot or a blank, or a forward slash.
bool Normalised(const std::string& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const bool ends = i + 1 == path.size() || path[i + 1] == '\\';
    if (path[i] == '/' || (ends && (path[i] == '.' || path[i] == ' ')))
      return true;
  }
  return false;
}

// What MeasurePath must give for `top`, which is `topNode`'s canonical path,
// perhaps with a separator appended; nullopt where the model does not follow
// the fake (a Windows wildcard search).
std::optional<Expected> Expect(const Model& model, const std::string& top, int topNode,
                               std::size_t pathLimit, std::uint64_t cluster, bool leadBytes,
                               bool checkLoops) {
  Expected none;
  const char separator = model.Separator();
  if (top.find('\0') != std::string::npos)
    return none;
  const std::size_t cut = top.rfind(separator);
  if (model.windows && HasWildcard(top.substr(cut == std::string::npos ? 0 : cut + 1)))
    return std::nullopt;
  // A named Windows path past MAX_PATH goes to the system in the
  // extended-length form of its full form, which is the path itself here.
  const std::size_t systemLength = model.windows && top.size() > 259 ? top.size() + 4 : top.size();
  const bool tooLong = pathLimit != 0 && systemLength > pathLimit;
  const Node& node = model.nodes[static_cast<std::size_t>(topNode)];
  int hops = 0;
  // A plain file: Windows finds a link itself (never a file), POSIX follows it.
  // A Windows search through a directory name holding a wildcard finds nothing.
  if (!tooLong && top.back() != separator && node.kind == Kind::File &&
      !(model.windows && HasWildcard(top))) {
    none.count = 1;
    none.total = static_cast<std::uint64_t>(node.size);
    none.used = none.total + (cluster - none.total % cluster) % cluster;
    return none;
  }
  const std::optional<int> directory = ResolveDirectory(model, topNode, &hops);
  if (tooLong || HasWildcard(top) || !directory)
    return none;
  // A top ending in a lead byte and a separator ends in a double-byte
  // character: the walk appends another separator.
  tally::PlatformConventions conventions;
  conventions.Separator = separator;
  if (leadBytes)
    SetShiftJisLeadBytes(conventions.LeadBytes);
  const std::string walked = tally::AppendBackslash(top, conventions);
  Walker walker{model, pathLimit, cluster, checkLoops, {}, {}};
  if (walker.TooLong(walked.size()))
    return none;
  walker.Walk(*directory, walked.size(), hops);
  return walker.result;
}

// Cluster size from the volume's two factors, by the rules of GetClusterSize.
std::uint64_t Product(std::uint32_t bytesPerSector, std::uint32_t sectorsPerCluster) {
  const std::uint32_t product = bytesPerSector * sectorsPerCluster;
  return product == 0 || product > 0x7FFFFFFFu ? 0 : product;
}

std::uint32_t ConsumeFactor(FuzzedDataProvider& input) {
  static constexpr std::uint32_t kCommon[] = {0, 1, 2, 8, 64, 128, 512, 4096, 0x10000, 0x80000000u};
  return input.ConsumeBool() ? input.PickValueInArray(kCommon)
                             : input.ConsumeIntegral<std::uint32_t>();
}

std::int64_t ConsumeSize(FuzzedDataProvider& input, bool wild) {
  if (wild)
    return input.ConsumeIntegral<std::int64_t>();
  static constexpr std::int64_t kEdges[] = {0,
                                            1,
                                            511,
                                            512,
                                            4095,
                                            4096,
                                            4097,
                                            0xFFFFFFFFLL,
                                            0x100000000LL,
                                            0x100000001LL,
                                            0x7FFFFFFFLL,
                                            0x80000000LL};
  return input.ConsumeBool() ? input.PickValueInArray(kEdges)
                             : input.ConsumeIntegralInRange<std::int64_t>(0, std::int64_t{1} << 44);
}

// A name of any bytes but the separator, never empty, "." or "..", and
// unique in its directory.
std::string ConsumeName(FuzzedDataProvider& input, const Model& model, const Node& parent) {
  std::string name = input.ConsumeRandomLengthString(16);
  name.erase(std::remove(name.begin(), name.end(), model.Separator()), name.end());
  if (name.empty() || name == "." || name == "..")
    name += "n";
  for (int suffix = 0;; ++suffix) {
    const std::string candidate = suffix == 0 ? name : name + std::to_string(suffix);
    const bool taken = std::any_of(parent.children.begin(), parent.children.end(), [&](int i) {
      return model.nodes[static_cast<std::size_t>(i)].name == candidate;
    });
    if (!taken)
      return candidate;
  }
}

Model ConsumeModel(FuzzedDataProvider& input, bool wildSizes) {
  Model model;
  model.windows = input.ConsumeBool();
  Node root;
  root.path = model.windows ? "C:" : "";
  model.nodes.push_back(root);
  std::vector<int> directories{0};
  std::vector<int> linkable{0}; // directories and links
  const int operations = input.ConsumeIntegralInRange(0, 48);
  for (int i = 0; i < operations && input.remaining_bytes() > 0; ++i) {
    const int parent =
        directories[input.ConsumeIntegralInRange<std::size_t>(0, directories.size() - 1)];
    Node node;
    node.kind = static_cast<Kind>(input.ConsumeIntegralInRange(0, 2));
    node.name = ConsumeName(input, model, model.nodes[static_cast<std::size_t>(parent)]);
    node.path = model.nodes[static_cast<std::size_t>(parent)].path + model.Separator() + node.name;
    if (node.kind == Kind::File)
      node.size = ConsumeSize(input, wildSizes);
    if (node.kind == Kind::Link) {
      // Any directory or link made so far, the new one's own ancestors
      // included (a cycle), or nothing at all.
      const std::size_t pick = input.ConsumeIntegralInRange<std::size_t>(0, linkable.size());
      node.target = pick == linkable.size() ? kNoTarget : linkable[pick];
    }
    const int index = static_cast<int>(model.nodes.size());
    model.nodes[static_cast<std::size_t>(parent)].children.push_back(index);
    model.nodes.push_back(node);
    if (node.kind == Kind::Directory)
      directories.push_back(index);
    if (node.kind != Kind::File)
      linkable.push_back(index);
  }
  // A link may also lead to a link made after it: chains and link cycles.
  for (Node& node : model.nodes) {
    if (node.kind == Kind::Link && input.ConsumeBool())
      node.target = static_cast<int>(
          linkable[input.ConsumeIntegralInRange<std::size_t>(0, linkable.size() - 1)]);
  }
  return model;
}

void Build(const Model& model, FakePlatform& fake) {
  for (const Node& node : model.nodes) {
    if (node.path.empty() || node.path == "C:")
      continue;
    switch (node.kind) {
    case Kind::File:
      fake.AddFile(node.path, node.size);
      break;
    case Kind::Directory:
      fake.AddDirectory(node.path);
      break;
    case Kind::Link:
      fake.AddDirectoryLink(node.path,
                            node.target == kNoTarget
                                ? model.MissingTarget()
                                : model.nodes[static_cast<std::size_t>(node.target)].path);
      break;
    }
  }
}

struct Fault {
  Call call;
  int nth; // 0: every call
  std::string path;
};

// How the walk is shared: walkers and the order of their steps, read from
// the input once and replayed the same way for every run. Walkers 0 is the
// automatic walk on a volume that waits `waitPerOpen` microseconds at every
// open without using the processors, so it starts by time and grows.
struct Sharing {
  unsigned walkers = 1;
  std::uint64_t waitPerOpen = 0;
  std::vector<std::uint8_t> order;

  tally::WalkSettings Settings() const {
    tally::WalkSettings settings;
    settings.MostThreads = walkers;
    if (walkers != 1) {
      settings.EntriesBeforeThreads = order.empty() ? 0 : order[0] % 8;
      settings.Schedule = [this, step = std::size_t{0}](std::size_t choices) mutable {
        return order.empty() ? 0 : order[step++ % order.size()] % choices;
      };
    }
    return settings;
  }
};

tally::TUsageRecord Measure(const Model& model, const std::string& top, std::size_t pathLimit,
                            const std::string& volume, const std::uint32_t (&units)[4],
                            bool leadBytes, const std::vector<Fault>& faults,
                            const Sharing& sharing) {
  FakePlatform fake(model.windows ? FakePlatform::Style::Windows : FakePlatform::Style::Posix);
  Build(model, fake);
  fake.SetPathLimit(pathLimit);
  fake.SetAllocationUnit(volume, units[0], units[1]);
  if (model.windows)
    fake.SetAllocationUnit(volume + "\\", units[2], units[3]);
  if (leadBytes)
    SetShiftJisLeadBytes(fake.MutableConventions().LeadBytes);
  for (const Fault& fault : faults) {
    if (fault.nth == 0)
      fake.FailCalls(fault.call, fault.path);
    else
      fake.FailNthCall(fault.call, fault.nth, fault.path);
  }
  tally::TUsageRecord record{-1, -1, -1}; // MeasurePath clears it
  if (sharing.waitPerOpen != 0)
    fake.OnOpenListing([&fake, &sharing](const std::string&) {
      fake.AdvanceClock(sharing.waitPerOpen);
      fake.AdvanceProcessorTime(1);
    });
  tally::MeasurePath(fake, top, record, sharing.Settings());
  FUZZ_CHECK(fake.OpenListingCount() == 0);
  return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool wildSizes = input.ConsumeProbability<float>() < 0.1f;
  const Model model = ConsumeModel(input, wildSizes);
  const char separator = model.Separator();

  const int topNode =
      input.ConsumeIntegralInRange<int>(0, static_cast<int>(model.nodes.size()) - 1);
  std::string top = model.nodes[static_cast<std::size_t>(topNode)].path;
  if (top.empty() || input.ConsumeBool())
    top += separator;
  // The fake's wildcard search backtracks at every '*': a few are enough.
  // A Windows path that the system normalises names another node than
  // `topNode`, which the model does not follow (names below the top are
  // taken as they are, whatever they end in).
  if (model.windows && (std::count(top.begin(), top.end(), '*') > 4 || Normalised(top)))
    return 0;
  const std::string volume = model.windows ? "C:" : top;
  std::uint32_t units[4];
  for (std::uint32_t& unit : units)
    unit = ConsumeFactor(input);
  const bool leadBytes = model.windows && input.ConsumeBool();
  std::size_t pathLimit =
      input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<std::size_t>(2, 600);

  Sharing sharing;
  sharing.walkers = input.ConsumeIntegralInRange(0u, 5u);
  if (sharing.walkers == 0)
    sharing.waitPerOpen = input.ConsumeIntegralInRange<std::uint64_t>(0, 8000);
  sharing.order = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));

  // Failing calls, each on every call or on the nth one, for any path or
  // for one the walk will meet.
  std::vector<std::string> faultPaths{std::string(), top, volume};
  for (const Node& node : model.nodes) {
    // Listings are named by their directory, stats by the file's path.
    faultPaths.push_back(node.kind != Kind::File ? node.path + separator : node.path);
  }
  std::vector<Fault> faults;
  bool identityFaults = false;
  const int faultCount = input.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < faultCount; ++i) {
    Fault fault;
    fault.call =
        static_cast<Call>(input.ConsumeIntegralInRange<int>(0, static_cast<int>(Call::Count) - 1));
    fault.nth = input.ConsumeIntegralInRange(0, 24);
    fault.path = faultPaths[input.ConsumeIntegralInRange<std::size_t>(0, faultPaths.size() - 1)];
    identityFaults = identityFaults || fault.call == Call::IdentifyListing;
    faults.push_back(fault);
  }
  // Without identities a loop is walked until the path limit ends it, so
  // give one.
  if (identityFaults && pathLimit == 0)
    pathLimit = 200;

  // The cluster size of a fault-free run; a failed query may instead give
  // the root form's answer or the fallback.
  const std::uint64_t asked = Product(units[0], units[1]);
  const std::uint64_t rootForm = model.windows ? Product(units[2], units[3]) : 0;
  const std::uint64_t cluster = asked != 0 ? asked : rootForm != 0 ? rootForm : 4096;
  const auto largestCluster =
      static_cast<std::int64_t>(std::max({asked, rootForm, std::uint64_t{4096}}));

  // The fault-free walk gives exactly what the model's walk gives.
  const std::optional<Expected> expected =
      Expect(model, top, topNode, pathLimit, cluster, leadBytes, true);
  // As if no directory could tell its identity: the most any faults allow.
  const std::optional<Expected> unchecked =
      Expect(model, top, topNode, pathLimit, cluster, leadBytes, !identityFaults);
  if ((expected && expected->overBudget) || (unchecked && unchecked->overBudget))
    return 0;
  const tally::TUsageRecord clean =
      Measure(model, top, pathLimit, volume, units, leadBytes, {}, sharing);
  if (expected) {
    FUZZ_CHECK(clean.FileCount == expected->count);
    FUZZ_CHECK(static_cast<std::uint64_t>(clean.TotalBytes) == expected->total);
    if (!wildSizes)
      FUZZ_CHECK(static_cast<std::uint64_t>(clean.UsedBytes) == expected->used);
  }

  const tally::TUsageRecord faulty =
      Measure(model, top, pathLimit, volume, units, leadBytes, faults, sharing);
  if (!wildSizes) {
    // Sizes stay below 2^44 and the walk within the budget: nothing wraps.
    for (const tally::TUsageRecord& record : {clean, faulty}) {
      FUZZ_CHECK(record.FileCount >= 0);
      FUZZ_CHECK(0 <= record.TotalBytes && record.TotalBytes <= record.UsedBytes);
      FUZZ_CHECK(record.UsedBytes - record.TotalBytes <= record.FileCount * (largestCluster - 1));
    }
  }
  // Any other failure only ever leaves something out; a failed identity
  // only ever lets the walk into a loop it would have cut.
  const bool onlyIdentity = std::all_of(faults.begin(), faults.end(), [](const Fault& fault) {
    return fault.call == Call::IdentifyListing;
  });
  if (!identityFaults)
    FUZZ_CHECK(faulty.FileCount <= clean.FileCount);
  if (unchecked)
    FUZZ_CHECK(faulty.FileCount <= unchecked->count);
  if (onlyIdentity)
    FUZZ_CHECK(faulty.FileCount >= clean.FileCount);
  return 0;
}
