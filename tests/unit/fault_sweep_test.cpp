// fault_sweep_test.cpp: fails every call of every kind, one at a time, while
// a small tree is measured and while a whole run reads a response file.
//
// For each kind of call the 1st, 2nd, ... Nth call fails until the fault-free
// run makes no Nth call of that kind. A recorder between the code and the
// fake volume learns from the fault-free run what each single failure must
// cost (the files below a listing that does not open, the rest of a listing
// that fails part-way, the file whose search fails), so every faulty run is
// checked against an exact figure, not only against "no more than before".
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/run.h"
#include "measure/measure_path.h"
#include "platform/fake/fake.h"

namespace tally {
namespace {

using Call = FakePlatform::Call;
using Style = FakePlatform::Style;

constexpr int kCallKinds = static_cast<int>(Call::Count);

const char* CallName(Call call) {
  static const char* const names[kCallKinds] = {
      "FullPathName", "QueryAllocationUnit", "FindPlainFile", "IsExistingDirectory",
      "OpenListing",  "NextEntry",           "StatEntry",     "IdentifyListing",
      "OpenInput",    "ReadInput",           "CloseInput",    "WriteLine"};
  return names[static_cast<int>(call)];
}

// What a run loses when one call fails.
struct Loss {
  std::int32_t Files = 0;
  std::int64_t Bytes = 0;
  std::int64_t Used = 0;
};

// Passes every call on to the fake volume and notes, per call, what the walk
// counted while the listing that call opened (or read from) stayed open.
class Recorder final : public Platform {
public:
  Recorder(FakePlatform& fake, std::int64_t cluster) : fake_(fake), cluster_(cluster) {}

  // The loss when the nth (1-based) call of `call` fails; none for a call
  // whose failure costs nothing counted.
  Loss LossOf(Call call, int n) const {
    const std::vector<Loss>& losses = losses_[static_cast<int>(call)];
    return n <= static_cast<int>(losses.size()) ? losses[static_cast<std::size_t>(n - 1)] : Loss{};
  }
  void Finish() { CloseDirectorySpan(); }

  const PlatformConventions& Conventions() const override { return fake_.Conventions(); }
  void SetPathText(PathText text) override { fake_.SetPathText(text); }
  // A path's measurement begins with its expansion (Windows) or its test.
  std::string FullPathName(const std::string& path) override {
    CloseDirectorySpan();
    return fake_.FullPathName(path);
  }
  bool QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                           std::uint32_t* sectorsPerCluster) override {
    return fake_.QueryAllocationUnit(volume, bytesPerSector, sectorsPerCluster);
  }
  bool FindPlainFile(const std::string& path, std::int64_t* size, VolumeId* volume) override {
    CloseDirectorySpan();
    const bool found = fake_.FindPlainFile(path, size, volume);
    Note(Call::FindPlainFile, found ? Loss{1, *size, Rounded(*size)} : Loss{});
    return found;
  }
  bool IsExistingDirectory(const std::string& path, VolumeId* volume) override {
    const bool directory = fake_.IsExistingDirectory(path, volume);
    const std::size_t index = Note(Call::IsExistingDirectory, Loss{});
    if (directory)
      directorySpan_ = Span{index, Now()};
    return directory;
  }
  std::unique_ptr<ListingStack> NewListingStack(std::size_t mostOpen) override {
    return std::make_unique<RecordingStack>(*this, fake_.NewListingStack(mostOpen));
  }
  std::size_t ListingBudget() override { return fake_.ListingBudget(); }
  unsigned UsableProcessors() override { return fake_.UsableProcessors(); }
  std::uint64_t MonotonicMicroseconds() override { return fake_.MonotonicMicroseconds(); }
  ProcessorTimes ReadProcessorTimes() override { return fake_.ReadProcessorTimes(); }
  int OpenInput(const std::string& name) override { return fake_.OpenInput(name); }
  std::size_t ReadInput(int input, char* buffer, std::size_t capacity) override {
    return fake_.ReadInput(input, buffer, capacity);
  }
  void CloseInput(int input) override { fake_.CloseInput(input); }
  std::string RawCommandLine() override { return fake_.RawCommandLine(); }
  void WriteLine(std::string_view text) override { fake_.WriteLine(text); }

private:
  // The one-thread walk's stack, watched call by call.
  class RecordingStack final : public ListingStack {
  public:
    RecordingStack(Recorder& recorder, std::unique_ptr<ListingStack> stack)
        : recorder_(recorder), stack_(std::move(stack)) {}
    ListingHandle OpenListing(const std::string& directoryPath, ListingHandle parent,
                              std::string_view name) override {
      const ListingHandle listing = stack_->OpenListing(directoryPath, parent, name);
      const std::size_t index = recorder_.Note(Call::OpenListing, Loss{});
      if (listing != kNoListing)
        recorder_.open_.push_back(OpenFrame{listing, Span{index, recorder_.Now()}, {}});
      return listing;
    }
    bool NextEntry(ListingHandle listing, DirectoryEntry* entry) override {
      EXPECT_FALSE(recorder_.open_.empty());
      EXPECT_EQ(recorder_.open_.back().Listing, listing)
          << "the walk reads only its deepest listing";
      const std::size_t index = recorder_.Note(Call::NextEntry, Loss{});
      recorder_.open_.back().Reads.push_back(Span{index, recorder_.Now()});
      const bool delivered = stack_->NextEntry(listing, entry);
      if (delivered && entry->Kind == EntryKind::File) {
        recorder_.counted_.Files += 1;
        recorder_.counted_.Bytes += entry->Size;
        recorder_.counted_.Used += recorder_.Rounded(entry->Size);
        // A POSIX file took one stat, which costs it alone when it fails.
        recorder_.Note(Call::StatEntry, Loss{1, entry->Size, recorder_.Rounded(entry->Size)});
      }
      return delivered;
    }
    bool IdentifyListing(ListingHandle listing, DirectoryId* id) override {
      return stack_->IdentifyListing(listing, id);
    }
    void CloseListing(ListingHandle listing) override {
      EXPECT_EQ(recorder_.open_.back().Listing, listing) << "listings close in reverse order";
      const OpenFrame frame = recorder_.open_.back();
      recorder_.open_.pop_back();
      recorder_.Settle(Call::OpenListing, frame.Opened);
      for (const Span& read : frame.Reads)
        recorder_.Settle(Call::NextEntry, read);
      stack_->CloseListing(listing);
    }
    std::unique_ptr<DetachedListing> Detach(ListingHandle listing) override {
      ADD_FAILURE() << "the one-thread walk hands nothing over";
      return stack_->Detach(listing);
    }
    std::unique_ptr<DetachedListing> DetachUnopened(ListingHandle parent,
                                                    std::string_view name) override {
      ADD_FAILURE() << "the one-thread walk hands nothing over";
      return stack_->DetachUnopened(parent, name);
    }
    ListingHandle Adopt(std::unique_ptr<DetachedListing> detached) override {
      return stack_->Adopt(std::move(detached));
    }
    void LimitOpenListings(std::size_t mostOpen) override { stack_->LimitOpenListings(mostOpen); }

  private:
    Recorder& recorder_;
    std::unique_ptr<ListingStack> stack_;
  };

  // From one call to the moment its listing (or its path's walk) ended.
  struct Span {
    std::size_t Index = 0; // into losses_ of the call's kind
    Loss Start;
  };
  struct OpenFrame {
    ListingHandle Listing;
    Span Opened;
    std::vector<Span> Reads;
  };

  std::int64_t Rounded(std::int64_t size) const {
    return (size + cluster_ - 1) / cluster_ * cluster_;
  }
  Loss Now() const { return counted_; }
  std::size_t Note(Call call, Loss loss) {
    std::vector<Loss>& losses = losses_[static_cast<int>(call)];
    losses.push_back(loss);
    return losses.size() - 1;
  }
  void Settle(Call call, const Span& span) {
    Loss& loss = losses_[static_cast<int>(call)][span.Index];
    loss.Files = counted_.Files - span.Start.Files;
    loss.Bytes = counted_.Bytes - span.Start.Bytes;
    loss.Used = counted_.Used - span.Start.Used;
  }
  void CloseDirectorySpan() {
    if (directorySpan_.Index != kNone)
      Settle(Call::IsExistingDirectory, directorySpan_);
    directorySpan_ = Span{kNone, Loss{}};
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  FakePlatform& fake_;
  std::int64_t cluster_;
  Loss counted_;
  std::vector<OpenFrame> open_;
  Span directorySpan_{kNone, Loss{}};
  std::vector<Loss> losses_[kCallKinds];
};

// A small tree in either path style: files at three depths, a file of more
// than 4 GiB, an empty directory, a hidden file, a link back to the top (a
// loop), a second link into the tree (walked again) and a dangling link.
struct Volume {
  explicit Volume(Style volumeStyle) : style(volumeStyle), fake(volumeStyle) {
    const bool windows = style == Style::Windows;
    root = windows ? "C:\\t" : "/t";
    const std::string s = windows ? "\\" : "/";
    if (windows)
      fake.SetAllocationUnit("C:", 512, 2); // POSIX: every query falls back to 4096
    fake.SetPathLimit(259);                 // ends the walk into a loop it cannot see
    fake.AddFile(root + s + "a", 100);
    fake.AddFile(root + s + "big", 4294967297LL);
    fake.AddFile(root + s + "x" + s + "c", 1);
    fake.AddFile(root + s + "x" + s + "y" + s + "d", 1024);
    fake.AddDirectoryLink(root + s + "x" + s + "y" + s + "up", root);
    fake.AddFile(root + s + "x" + s + "y" + s + "e", 0);
    fake.AddDirectoryLink(root + s + "dangling", root + s + "gone");
    fake.AddDirectory(root + s + "empty");
    fake.AddFile(root + s + "z" + s + ".hidden", 5000);
    fake.AddDirectoryLink(root + s + "zlink", root + s + "z");
    const std::string eol = windows ? "\r\n" : "\n";
    list = windows ? "C:\\list.txt" : "/list.txt";
    fake.AddInputFile(list, root + eol + root + s + "a" + eol + root + s + "missing" + eol + eol +
                                root + s + "x" + eol + root + s + "big");
    fake.SetCommandLine(windows ? "tally.exe @" + list : "@" + list);
  }
  std::int64_t Cluster() const { return style == Style::Windows ? 1024 : 4096; }
  std::string Eol() const { return style == Style::Windows ? "\r\n" : "\n"; }

  Style style;
  FakePlatform fake;
  std::string root;
  std::string list;
};

const char* StyleName(Style style) {
  return style == Style::Windows ? "windows" : "posix";
}

// Reads "<count> files <used> bytes used (<total> bytes total)", the
// amounts grouped with commas; false when `line` is not such a line.
bool ParseReport(const std::string& line, TUsageRecord* record) {
  const std::size_t files = line.find(" files ");
  const std::size_t used = line.find(" bytes used (");
  const std::string end = " bytes total)";
  if (files == std::string::npos || used == std::string::npos || line.size() < end.size() ||
      line.compare(line.size() - end.size(), end.size(), end) != 0)
    return false;
  const auto number = [](std::string text, bool grouped) {
    if (grouped)
      text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    return digits ? std::stoll(text) : -1;
  };
  const long long count = number(line.substr(0, files), false);
  const std::size_t usedBegin = files + 7;
  const std::size_t totalBegin = used + 13;
  record->UsedBytes = number(line.substr(usedBegin, used - usedBegin), true);
  record->TotalBytes = number(line.substr(totalBegin, line.size() - end.size() - totalBegin), true);
  record->FileCount = static_cast<std::int32_t>(count);
  return count >= 0 && record->UsedBytes >= 0 && record->TotalBytes >= 0;
}

// True for exactly one line "tally: I/O error <code>: <message>".
bool IsOneIoErrorLine(const std::string& output, const std::string& eol) {
  const std::string prefix = "tally: I/O error ";
  if (output.rfind(prefix, 0) != 0 || output.size() < eol.size() ||
      output.compare(output.size() - eol.size(), eol.size(), eol) != 0 ||
      output.find('\n') != output.size() - 1)
    return false;
  std::size_t i = prefix.size();
  const std::size_t digitsBegin = i;
  while (i < output.size() && output[i] >= '0' && output[i] <= '9')
    ++i;
  return i > digitsBegin && output.compare(i, 2, ": ") == 0 && output.size() > i + 2 + eol.size();
}

// Checks one faulty record against the fault-free one and the recorded loss.
void ExpectRecordAfterFault(Call call, const TUsageRecord& clean, const Loss& loss,
                            const TUsageRecord& faulty) {
  EXPECT_LE(0, faulty.TotalBytes);
  EXPECT_LE(faulty.TotalBytes, faulty.UsedBytes);
  EXPECT_GE(faulty.FileCount, 0);
  switch (call) {
  case Call::IdentifyListing:
    // A directory that cannot tell its identity may be walked once more,
    // down to the path limit: never less than without the fault.
    EXPECT_GE(faulty.FileCount, clean.FileCount);
    EXPECT_GE(faulty.TotalBytes, clean.TotalBytes);
    break;
  case Call::FullPathName:
  case Call::QueryAllocationUnit:
    // Only the cluster size can change: rounding with 4096 instead.
    EXPECT_EQ(faulty.FileCount, clean.FileCount);
    EXPECT_EQ(faulty.TotalBytes, clean.TotalBytes);
    break;
  default:
    EXPECT_EQ(faulty.FileCount, clean.FileCount - loss.Files);
    EXPECT_EQ(faulty.TotalBytes, clean.TotalBytes - loss.Bytes);
    EXPECT_EQ(faulty.UsedBytes, clean.UsedBytes - loss.Used);
    break;
  }
}

// Runs `run` with the nth call of each kind failing, for n = 1, 2, ... and
// `check`s what it did, until that call no longer occurs; returns how many
// calls of each kind the sweep failed.
template <typename Run, typename Check> std::vector<int> Sweep(Style style, Run run, Check check) {
  std::vector<int> swept(kCallKinds, 0);
  for (int kind = 0; kind < kCallKinds; ++kind) {
    const auto call = static_cast<Call>(kind);
    for (int n = 1;; ++n) {
      Volume volume(style);
      volume.fake.FailNthCall(call, n);
      const auto outcome = run(volume);
      const std::string where =
          std::string(StyleName(style)) + ": " + CallName(call) + " #" + std::to_string(n);
      EXPECT_EQ(volume.fake.OpenListingCount(), 0) << where << " left a listing open";
      EXPECT_FALSE(volume.fake.InputOpen()) << where << " left the input open";
      if (volume.fake.CallCount(call) < n)
        break;
      SCOPED_TRACE(where);
      check(volume, call, n, outcome);
      swept[static_cast<std::size_t>(kind)] = n;
      if (n > 100000) {
        ADD_FAILURE() << CallName(call) << " never stops being called";
        break;
      }
    }
  }
  return swept;
}

void RecordCoverage(const std::string& what, const std::vector<int>& swept) {
  std::string summary;
  for (int kind = 0; kind < kCallKinds; ++kind)
    summary += std::string(summary.empty() ? "" : " ") + CallName(static_cast<Call>(kind)) + "=" +
               std::to_string(swept[static_cast<std::size_t>(kind)]);
  ::testing::Test::RecordProperty(what, summary);
}

class FaultSweep : public ::testing::TestWithParam<Style> {};

TEST_P(FaultSweep, EveryFailingCallWhileMeasuringATree) {
  const Style style = GetParam();
  Volume reference(style);
  Recorder recorder(reference.fake, reference.Cluster());
  TUsageRecord clean;
  MeasurePath(recorder, reference.root, clean);
  recorder.Finish();
  ASSERT_EQ(clean.FileCount, 7) << "a b big c d e .hidden, and .hidden again through zlink";

  const std::vector<int> swept = Sweep(
      style,
      [](Volume& volume) {
        TUsageRecord faulty;
        MeasurePath(volume.fake, volume.root, faulty);
        return faulty;
      },
      [&](Volume&, Call call, int n, const TUsageRecord& faulty) {
        ExpectRecordAfterFault(call, clean, recorder.LossOf(call, n), faulty);
      });
  for (const Call walked :
       {Call::QueryAllocationUnit, Call::FindPlainFile, Call::IsExistingDirectory,
        Call::OpenListing, Call::NextEntry, Call::IdentifyListing})
    EXPECT_GT(swept[static_cast<std::size_t>(walked)], 0)
        << CallName(walked) << " was never failed";
  if (style == Style::Posix) {
    EXPECT_GT(swept[static_cast<std::size_t>(Call::StatEntry)], 0) << "StatEntry was never failed";
  }
  RecordCoverage(std::string("tree_") + StyleName(style), swept);
}

TEST_P(FaultSweep, EveryFailingCallDuringAWholeRunWithAResponseFile) {
  const Style style = GetParam();
  Volume reference(style);
  Recorder recorder(reference.fake, reference.Cluster());
  ASSERT_EQ(RunTally(recorder), 0);
  recorder.Finish();
  TUsageRecord clean;
  const std::string cleanOutput = reference.fake.Output();
  ASSERT_TRUE(
      ParseReport(cleanOutput.substr(0, cleanOutput.size() - reference.Eol().size()), &clean))
      << cleanOutput;
  // The tree, a, x (whose link up leads to the tree above it), big.
  ASSERT_EQ(clean.FileCount, 7 + 1 + 7 + 1);

  const auto run = [](Volume& volume) { return RunTally(volume.fake); };
  const auto check = [&](Volume& volume, Call call, int n, int exitCode) {
    const std::string& output = volume.fake.Output();
    const std::string where = "output " + testing::PrintToString(output);
    switch (call) {
    case Call::OpenInput:
    case Call::ReadInput:
    case Call::CloseInput:
      EXPECT_EQ(exitCode, 1) << where;
      EXPECT_TRUE(IsOneIoErrorLine(output, volume.Eol())) << where;
      return;
    case Call::WriteLine:
      // The report line fails; the error report after it gets through.
      EXPECT_EQ(exitCode, 1) << where;
      EXPECT_TRUE(IsOneIoErrorLine(output, volume.Eol())) << where;
      return;
    case Call::FindPlainFile:
      if (n == 1) { // the response file itself
        EXPECT_EQ(exitCode, 1) << where;
        EXPECT_EQ(output, "ResponceFile is not found" + volume.Eol()) << where;
        return;
      }
      break;
    default:
      break;
    }
    EXPECT_EQ(exitCode, 0) << where;
    ASSERT_EQ(output.find('\n'), output.size() - 1) << where;
    TUsageRecord faulty;
    ASSERT_TRUE(ParseReport(output.substr(0, output.size() - volume.Eol().size()), &faulty))
        << where;
    ExpectRecordAfterFault(call, clean, recorder.LossOf(call, n), faulty);
  };
  const std::vector<int> swept = Sweep(style, run, check);
  for (const Call used : {Call::OpenInput, Call::ReadInput, Call::CloseInput, Call::WriteLine,
                          Call::OpenListing, Call::NextEntry})
    EXPECT_GT(swept[static_cast<std::size_t>(used)], 0) << CallName(used) << " was never failed";
  RecordCoverage(std::string("run_") + StyleName(style), swept);
}

// The parallel walk, its walkers' steps in an order fixed by a seed: each
// failing call must cost exactly what the same call (same kind, same path,
// same ordinal on that path) costs the one-thread walk, in whichever order
// the walkers reached it.
TEST_P(FaultSweep, ParallelWalkLosesWhatTheOneThreadWalkLosesForTheSameCall) {
  const Style style = GetParam();
  const auto parallel = [](Volume& volume) {
    std::mt19937 order(11);
    WalkSettings settings;
    settings.MostThreads = 3;
    settings.EntriesBeforeThreads = 0;
    settings.Schedule = [&order](std::size_t choices) { return order() % choices; };
    TUsageRecord record;
    MeasurePath(volume.fake, volume.root, record, settings);
    return record;
  };
  Volume reference(style);
  const TUsageRecord clean = parallel(reference);
  ASSERT_EQ(clean.FileCount, 7);
  ASSERT_GT(reference.fake.ListingsHandedOver(), 0);
  if (style == Style::Posix) {
    ASSERT_GT(reference.fake.StatsTakenByHelpers(), 0) << "idle walkers took stats";
  }

  const std::vector<int> swept =
      Sweep(style, parallel, [&](Volume& volume, Call call, int, const TUsageRecord& faulty) {
        if (call == Call::IdentifyListing) // asked at other moments: only the bounds hold
          return ExpectRecordAfterFault(call, clean, Loss{}, faulty);
        ASSERT_EQ(volume.fake.Failed().size(), 1u);
        const FakePlatform::FailedCall& failed = volume.fake.Failed()[0];
        Volume alone(style);
        alone.fake.FailNthCall(failed.Kind, failed.OnPath, failed.Path);
        TUsageRecord expected;
        MeasurePath(alone.fake, alone.root, expected);
        EXPECT_EQ(faulty.FileCount, expected.FileCount) << failed.Path << " #" << failed.OnPath;
        EXPECT_EQ(faulty.TotalBytes, expected.TotalBytes);
        EXPECT_EQ(faulty.UsedBytes, expected.UsedBytes);
      });
  for (const Call walked : {Call::OpenListing, Call::NextEntry, Call::IdentifyListing})
    EXPECT_GT(swept[static_cast<std::size_t>(walked)], 0)
        << CallName(walked) << " was never failed";
  if (style == Style::Posix) {
    EXPECT_GT(swept[static_cast<std::size_t>(Call::StatEntry)], 0) << "StatEntry was never failed";
  }
}

INSTANTIATE_TEST_SUITE_P(BothStyles, FaultSweep, ::testing::Values(Style::Windows, Style::Posix),
                         [](const ::testing::TestParamInfo<Style>& param) {
                           return std::string(StyleName(param.param));
                         });

} // namespace
} // namespace tally
