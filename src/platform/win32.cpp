// win32.cpp: the platform on 32-bit Windows, through the ANSI calls.
//
// Every path that reaches the system is held to MAX_PATH (259 bytes and the
// terminating zero), also where the system itself would take more (long-path
// aware systems, Wine), so that a tree measures the same everywhere.
#include "platform/platform.h"

#include <deque>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/errors.h"
#include "platform/windows_search.h"

namespace tally {
namespace {

constexpr std::size_t kLongestPath = MAX_PATH - 1;

std::string SystemMessage(DWORD code) {
  char buffer[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, buffer, sizeof buffer, nullptr);
  while (length > 0 &&
         (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' || buffer[length - 1] == ' '))
    --length;
  if (length == 0)
    return "system error " + std::to_string(code);
  return std::string(buffer, length);
}

[[noreturn]] void ThrowLastError() {
  const DWORD code = GetLastError();
  throw IoError(static_cast<long>(code), SystemMessage(code));
}

void WriteRaw(const char* text, DWORD length) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  WriteFile(out, text, length, &written, nullptr);
}

// A crash still ends as one line on standard output and exit code 1, never
// as a dialog box or a dump.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
  const unsigned long code = info != nullptr && info->ExceptionRecord != nullptr
                                 ? info->ExceptionRecord->ExceptionCode
                                 : 0;
  char line[] = "tally: crash: exception 0x00000000\r\n";
  char* digit = line + sizeof "tally: crash: exception 0x" - 1;
  for (int shift = 28; shift >= 0; shift -= 4)
    *digit++ = "0123456789ABCDEF"[(code >> shift) & 0xFu];
  WriteRaw(line, sizeof line - 1);
  ExitProcess(1);
}

LeadByteTable AnsiLeadBytes() {
  LeadByteTable table{};
  CPINFO info{};
  if (!GetCPInfo(CP_ACP, &info) || info.MaxCharSize < 2)
    return table;
  for (int i = 0; i + 1 < MAX_LEADBYTES && (info.LeadByte[i] != 0 || info.LeadByte[i + 1] != 0);
       i += 2) {
    for (unsigned b = info.LeadByte[i]; b <= info.LeadByte[i + 1] && b < 256; ++b)
      table[b] = true;
  }
  return table;
}

char UserDigitGroupSeparator() {
  char setting[2] = {};
  // Room for one character: a longer setting fails the query and, like an
  // empty one, gives the comma.
  const int length = GetLocaleInfoA(GetThreadLocale(), LOCALE_STHOUSAND, setting, 2);
  return length == 2 && setting[0] != '\0' ? setting[0] : ',';
}

std::uint64_t FileTimeValue(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The system's directory search. Each search keeps its own find data, in
// which the names of its current entry stay until its next call.
class SystemSearchCalls final : public SearchCalls {
public:
  Outcome StartSearch(const std::string& pattern, SearchLevel level, SearchId* search,
                      FoundEntry* first) override {
    if (pattern.size() > kLongestPath)
      return Outcome::NotFound;
    SearchId id = 0;
    if (unused_.empty()) {
      id = static_cast<SearchId>(slots_.size());
      slots_.emplace_back();
    } else {
      id = unused_.back();
      unused_.pop_back();
    }
    Slot& slot = slots_[static_cast<std::size_t>(id)];
    slot.Handle = level == SearchLevel::Basic
                      ? FindFirstFileExA(pattern.c_str(), FindExInfoBasic, &slot.Data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH)
                      : FindFirstFileA(pattern.c_str(), &slot.Data);
    if (slot.Handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      unused_.push_back(id);
      return level == SearchLevel::Basic && error == ERROR_INVALID_PARAMETER
                 ? Outcome::LevelRejected
                 : Outcome::NotFound;
    }
    *search = id;
    Describe(slot.Data, first);
    return Outcome::Found;
  }

  bool NextFound(SearchId search, FoundEntry* entry) override {
    Slot& slot = slots_[static_cast<std::size_t>(search)];
    if (!FindNextFileA(slot.Handle, &slot.Data))
      return false;
    Describe(slot.Data, entry);
    return true;
  }

  void EndSearch(SearchId search) override {
    Slot& slot = slots_[static_cast<std::size_t>(search)];
    FindClose(slot.Handle);
    slot.Handle = INVALID_HANDLE_VALUE;
    unused_.push_back(search);
  }

private:
  struct Slot {
    HANDLE Handle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA Data{};
  };

  static void Describe(const WIN32_FIND_DATAA& data, FoundEntry* entry) {
    entry->Name = data.cFileName;
    entry->ShortName = data.cAlternateFileName;
    entry->Directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry->ReparsePoint = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entry->Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                            data.nFileSizeLow);
    entry->Created = FileTimeValue(data.ftCreationTime);
  }

  // A deque, so that a new search never moves the names of an open one.
  std::deque<Slot> slots_;
  std::vector<SearchId> unused_;
};

class Win32Platform final : public Platform {
public:
  Win32Platform() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(ReportCrash);
    conventions_.Separator = '\\';
    conventions_.HasDriveParts = true;
    conventions_.SplitCommandLine = true;
    conventions_.LineFeedEndsLine = true;
    conventions_.LeadBytes = AnsiLeadBytes();
    conventions_.DigitGroupSeparator = UserDigitGroupSeparator();
    conventions_.ResponseReadSize = 128;
  }

  const PlatformConventions& Conventions() const override { return conventions_; }

  std::string FullPathName(const std::string& path) override {
    std::string full(MAX_PATH, '\0');
    DWORD length =
        GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
      // Too long for MAX_PATH: the system said how much room it needs.
      full.resize(length);
      length =
          GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
      if (length >= full.size())
        return std::string();
    }
    full.resize(length);
    return full;
  }

  bool QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                           std::uint32_t* sectorsPerCluster) override {
    DWORD sectors = 0, bytes = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceA(volume.c_str(), &sectors, &bytes, &freeClusters, &totalClusters))
      return false;
    *bytesPerSector = bytes;
    *sectorsPerCluster = sectors;
    return true;
  }

  bool FindPlainFile(const std::string& path, std::int64_t* size) override {
    return search_.FindPlainFile(path, size);
  }

  bool IsExistingDirectory(const std::string& path) override {
    if (path.size() > kLongestPath)
      return false;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  ListingHandle OpenListing(const std::string& directoryPath, ListingHandle,
                            std::string_view) override {
    return search_.OpenListing(directoryPath);
  }

  bool NextEntry(ListingHandle listing, DirectoryEntry* entry) override {
    return search_.NextEntry(listing, entry);
  }

  bool IdentifyListing(ListingHandle listing, DirectoryId* id) override {
    const HANDLE directory =
        CreateFileA(search_.PathOf(listing).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE)
      return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL known = GetFileInformationByHandle(directory, &info);
    CloseHandle(directory);
    if (!known)
      return false;
    id->Volume = info.dwVolumeSerialNumber;
    id->Object = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
  }

  void CloseListing(ListingHandle listing) override { search_.CloseListing(listing); }

  int OpenInput(const std::string& name) override {
    input_ = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (input_ == INVALID_HANDLE_VALUE)
      ThrowLastError();
    return 0;
  }

  std::size_t ReadInput(int, char* buffer, std::size_t capacity) override {
    DWORD got = 0;
    if (!ReadFile(input_, buffer, static_cast<DWORD>(capacity), &got, nullptr))
      ThrowLastError();
    return got;
  }

  void CloseInput(int) override {
    const HANDLE input = input_;
    input_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(input))
      ThrowLastError();
  }

  std::string RawCommandLine() override { return GetCommandLineA(); }

  void WriteLine(std::string_view text) override {
    std::string line(text);
    line += "\r\n";
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
      throw IoError(ERROR_INVALID_HANDLE, SystemMessage(ERROR_INVALID_HANDLE));
    std::size_t done = 0;
    while (done < line.size()) {
      DWORD wrote = 0;
      if (!WriteFile(out, line.data() + done, static_cast<DWORD>(line.size() - done), &wrote,
                     nullptr))
        ThrowLastError();
      if (wrote == 0)
        throw IoError(ERROR_WRITE_FAULT, SystemMessage(ERROR_WRITE_FAULT));
      done += wrote;
    }
  }

private:
  PlatformConventions conventions_;
  SystemSearchCalls calls_;
  WindowsSearch search_{calls_};
  HANDLE input_ = INVALID_HANDLE_VALUE;
};

} // namespace

std::unique_ptr<Platform> CreateSystemPlatform(int, char**) {
  return std::make_unique<Win32Platform>();
}

} // namespace tally
