// win32.cpp: the platform on 32-bit Windows, through the wide-character calls.
//
// Paths are bytes of the ANSI code page; each reaches the system converted
// as the ANSI calls would convert it, so a path that they could take is seen
// as they saw it. Paths in UTF-8 (the lines of a response file that begins
// with a byte-order mark) reach it with every character they hold. A longer
// one goes in the extended-length form of its full form, and below the named
// path the walk (listings.cpp) names every directory by its exact listed
// name, so it reaches every entry the system lists, however deep and
// whatever its name. Under WOW64 each call that names a path to the system
// is made with the calling thread's redirector off, and only such calls
// (wow64.h), so that it sees System32 as 64-bit programs do while the
// system's messages and the console find their 32-bit libraries.
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include <windows.h>

#include "platform/errors.h"
#include "platform/windows/listings.h"
#include "platform/windows/paths.h"
#include "platform/windows/wow64.h"

namespace tally {
namespace {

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

[[noreturn]] void ThrowError(DWORD code) {
  throw IoError(static_cast<long>(code), SystemMessage(code));
}

[[noreturn]] void ThrowLastError() {
  ThrowError(GetLastError());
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

// `wide` in the code page `codePage` with the conversion `flags`.
std::string NarrowFromWide(const WideString& wide, UINT codePage, DWORD flags) {
  if (wide.empty())
    return std::string();
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(codePage, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0)
    return std::string();
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(codePage, flags, wide.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

// `wide` in the form `text`: in the ANSI code page as the system's ANSI
// calls convert the paths that they return, or in UTF-8.
std::string PathFromWide(const WideString& wide, PathText text) {
  return NarrowFromWide(wide, text == PathText::CodePage ? CP_ACP : CP_UTF8, 0);
}

// A path that the user named, in the wide form in which it reaches the
// system, and whether the system takes it for a device.
struct SystemPath {
  WideString Path;
  bool Device = false;
};

// `windows`, none but under WOW64, is the folder whose Sysnative is System32.
SystemPath SystemPathOf(const std::string& path, PathText text, const WindowsFolder& windows) {
  ExpandedPath named = ExpandNamedPath(path, text, windows);
  return {NamedPathForSystem(std::move(named.Path), named.Full), named.Device};
}

// A listing on its way between two walkers' stacks, opened or not; its
// search ends if no stack takes it.
class Win32DetachedListing final : public DetachedListing {
public:
  explicit Win32DetachedListing(Win32Listings::Moved moved) : Listing(std::move(moved)) {}
  ~Win32DetachedListing() override {
    if (Listing.Search != INVALID_HANDLE_VALUE)
      FindClose(Listing.Search);
  }
  Win32Listings::Moved Listing;
};

// One walker's listings, behind the seam. Searches have no budget on
// Windows: a walk holds one per level, as it always has.
class Win32ListingStack final : public ListingStack {
public:
  Win32ListingStack(PathText text, WindowsFolder windows)
      : text_(text), windows_(std::move(windows)) {}
  ListingHandle OpenListing(const std::string& directoryPath, ListingHandle parent,
                            std::string_view) override {
    return listings_.Open(directoryPath, parent, text_, windows_);
  }
  bool NextEntry(ListingHandle listing, DirectoryEntry* entry) override {
    return listings_.Next(listing, entry);
  }
  bool IdentifyListing(ListingHandle listing, DirectoryId* id) override {
    return listings_.Identify(listing, id);
  }
  void CloseListing(ListingHandle listing) override { listings_.Close(listing); }
  std::unique_ptr<DetachedListing> Detach(ListingHandle listing) override {
    return std::make_unique<Win32DetachedListing>(listings_.Detach(listing));
  }
  // A name below a path: the walker that adopts it begins its search.
  std::unique_ptr<DetachedListing> DetachUnopened(ListingHandle parent, std::string_view) override {
    return std::make_unique<Win32DetachedListing>(listings_.DetachUnopened(parent));
  }
  ListingHandle Adopt(std::unique_ptr<DetachedListing> detached) override {
    Win32Listings::Moved& moved = static_cast<Win32DetachedListing&>(*detached).Listing;
    const ListingHandle listing = listings_.Adopt(std::move(moved));
    moved.Search = INVALID_HANDLE_VALUE;
    return listing;
  }
  void LimitOpenListings(std::size_t) override {}

private:
  PathText text_;         // of the top's path
  WindowsFolder windows_; // see SystemPathOf
  Win32Listings listings_;
};

// The variable `name` in the ANSI code page. Read wide and converted without
// the best fit that the ANSI call applies, which would make a full-width
// digit a digit: a character that the code page lacks becomes its default
// character ('?').
std::string EnvironmentValue(const wchar_t* name) {
  WideString value(64, L'\0');
  DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (length >= value.size()) {
    // Too long for the buffer: the system said how much room it needs.
    value.resize(length);
    length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length >= value.size())
      length = 0;
  }
  value.resize(length);
  return NarrowFromWide(value, CP_ACP, WC_NO_BEST_FIT_CHARS);
}

// Set while a status line stands on the console, for the control handler,
// which runs on a thread of its own.
std::atomic<bool> statusShown{false};

// Ctrl-C or Ctrl-Break while the status line is shown: a line end after it,
// so that the prompt comes on a line of its own. The handler runs on a thread
// of its own; FALSE leaves the default handler to end the process as before.
BOOL WINAPI LeaveStatusOnInterrupt(DWORD event) {
  if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) &&
      statusShown.load(std::memory_order_relaxed)) {
    DWORD wrote = 0;
    WriteConsoleW(GetStdHandle(STD_ERROR_HANDLE), L"\r\n", 2, &wrote, nullptr);
  }
  return FALSE;
}

class Win32Platform final : public Platform {
public:
  Win32Platform() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(ReportCrash);
    conventions_.Separator = '\\';
    conventions_.HasDriveParts = true;
    conventions_.SplitCommandLine = true;
    conventions_.LineFeedEndsLine = true;
    codePageLeadBytes_ = AnsiLeadBytes();
    conventions_.LeadBytes = codePageLeadBytes_;
    conventions_.DigitGroupSeparator = UserDigitGroupSeparator();
    conventions_.ResponseReadSize = 128;
    LARGE_INTEGER frequency;
    if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0)
      counterFrequency_ = static_cast<std::uint64_t>(frequency.QuadPart);
    conventions_.ThreadsSetting = EnvironmentValue(L"TALLY_THREADS");
    conventions_.ProgressSetting = EnvironmentValue(L"TALLY_PROGRESS");
    windows_ = WindowsFolderOfWow64();
  }

  const PlatformConventions& Conventions() const override { return conventions_; }

  void SetPathText(PathText text) override {
    text_ = text;
    conventions_.LeadBytes = text == PathText::CodePage ? codePageLeadBytes_ : LeadByteTable{};
  }

  std::string FullPathName(const std::string& path) override {
    return PathFromWide(FullPathOf(WideFromPath(path, text_)), text_);
  }

  bool QueryAllocationUnit(const std::string& volume, std::uint32_t* bytesPerSector,
                           std::uint32_t* sectorsPerCluster) override {
    const NativeFileSystemScope native;
    DWORD sectors = 0, bytes = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceW(WideFromPath(volume, text_).c_str(), &sectors, &bytes, &freeClusters,
                           &totalClusters))
      return false;
    *bytesPerSector = bytes;
    *sectorsPerCluster = sectors;
    return true;
  }

  // Volumes are named by drive parts here: the answers name none. A device
  // is no file: the search would find one, of 0 bytes.
  bool FindPlainFile(const std::string& path, std::int64_t* size, VolumeId*) override {
    const NativeFileSystemScope native;
    const SystemPath system = SystemPathOf(path, text_, windows_);
    return !system.Device && FindPlainFileAt(system.Path, size);
  }

  bool FindResponseFile(const std::string& name) override {
    const NativeFileSystemScope native;
    const SystemPath system = SystemPathOf(name, text_, windows_);
    std::int64_t size = 0;
    return system.Device || FindPlainFileAt(system.Path, &size);
  }

  bool IsExistingDirectory(const std::string& path, VolumeId*) override {
    const NativeFileSystemScope native;
    const SystemPath system = SystemPathOf(path, text_, windows_);
    if (system.Device)
      return false;
    const DWORD attributes = GetFileAttributesW(system.Path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  std::unique_ptr<ListingStack> NewListingStack(std::size_t) override {
    return std::make_unique<Win32ListingStack>(text_, windows_);
  }

  // Open searches are handles, of which a process may hold millions.
  std::size_t ListingBudget() override { return std::size_t{1} << 16; }

  unsigned UsableProcessors() override { return UsableProcessorsOnWindows(); }

  // The performance counter, as XP has no GetTickCount64 and GetTickCount's
  // steps of 10 to 16 ms are too coarse for the walk's few-millisecond
  // samples.
  std::uint64_t MonotonicMicroseconds() override {
    LARGE_INTEGER count;
    if (counterFrequency_ == 0 || !QueryPerformanceCounter(&count))
      return 0;
    const auto ticks = static_cast<std::uint64_t>(count.QuadPart);
    return ticks / counterFrequency_ * 1000000u +
           ticks % counterFrequency_ * 1000000u / counterFrequency_;
  }
  // The tick count, a read of memory the system keeps: its steps of 10 to
  // 16 ms are fine enough for the status line, and its wrap after 49.7 days
  // only makes one difference look large.
  std::uint64_t CoarseMicroseconds() override {
    return static_cast<std::uint64_t>(GetTickCount()) * 1000u;
  }
  // The process's processor time, and the machine's idle and all
  // processor time (GetSystemTimes, of XP SP1 and later, whose kernel time
  // holds the idle time). Both counted in clock ticks of 10 to 16 ms.
  ProcessorTimes ReadProcessorTimes() override {
    const auto microseconds = [](const FILETIME& t) {
      return ((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10u;
    };
    ProcessorTimes times;
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
      times.Process = microseconds(kernel) + microseconds(user);
    FILETIME idle;
    if (GetSystemTimes(&idle, &kernel, &user)) {
      times.MachineIdle = microseconds(idle);
      times.MachineTime = microseconds(kernel) + microseconds(user);
    }
    return times;
  }

  // A device too: `@CON` reads the console up to Ctrl-Z.
  int OpenInput(const std::string& name) override {
    DWORD failure = ERROR_SUCCESS;
    {
      const NativeFileSystemScope native;
      input_ = CreateFileW(SystemPathOf(name, text_, windows_).Path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (input_ == INVALID_HANDLE_VALUE)
        failure = GetLastError();
    }
    // The system's message is read with the redirector on again.
    if (input_ == INVALID_HANDLE_VALUE)
      ThrowError(failure);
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

  // A console is what GetConsoleMode answers for; a file, a pipe or NUL is
  // not. The visible width, and never more than the buffer's, where lines
  // wrap.
  std::size_t StatusTerminalWidth() override {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode) ||
        !GetConsoleScreenBufferInfo(error, &info))
      return 0;
    const int width = std::min<int>(info.srWindow.Right - info.srWindow.Left + 1, info.dwSize.X);
    columnsNow_ = width > 0 ? static_cast<std::size_t>(width) : 0;
    return columnsNow_;
  }
  // Windows has no job control: the console is always this run's. Asked
  // again at each redraw for a console window resized.
  std::size_t StatusColumnsNow() override { return StatusTerminalWidth(); }

  // The wide console call, so the text never depends on the console's code
  // page; XP's console knows no escape sequences, so what is left of a longer
  // line before is overwritten with blanks.
  void ShowStatus(std::string_view text) override {
    if (!interruptSet_)
      interruptSet_ = SetConsoleCtrlHandler(LeaveStatusOnInterrupt, TRUE) != 0;
    WideString line = L"\r";
    line += WideFromAnsi(std::string(text));
    const std::size_t columns = line.size() - 1;
    const std::size_t blankTo = ColumnsToBlank();
    if (columns < blankTo)
      line.append(blankTo - columns, L' ');
    WriteStatus(line);
    statusColumns_ = std::max(columns, statusColumns_);
    statusShown.store(true, std::memory_order_relaxed);
  }

  void EraseStatus() override {
    WideString blanks = L"\r";
    blanks.append(ColumnsToBlank(), L' ');
    blanks += L'\r';
    WriteStatus(blanks);
    ForgetStatus();
  }

  // A console has no background jobs (StatusColumnsNow is the width
  // alone), so this comes only where the interface asks for it.
  void ForgetStatus() override {
    statusColumns_ = 0;
    statusShown.store(false, std::memory_order_relaxed);
    if (interruptSet_)
      SetConsoleCtrlHandler(LeaveStatusOnInterrupt, FALSE);
    interruptSet_ = false;
  }

private:
  static bool FindPlainFileAt(const WideString& path, std::int64_t* size) {
    WIN32_FIND_DATAW data;
    const HANDLE search = FindFirstFileW(path.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
      return false;
    FindClose(search);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      return false;
    *size = SizeOf(data);
    return true;
  }

  // The blanks that cover the longest line shown, but no further than the
  // console is wide now: on a console made narrower they would wrap.
  std::size_t ColumnsToBlank() const {
    return columnsNow_ > 0 ? std::min(statusColumns_, columnsNow_ - 1) : statusColumns_;
  }

  static void WriteStatus(const WideString& text) {
    DWORD wrote = 0;
    WriteConsoleW(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                  &wrote, nullptr);
  }

  PlatformConventions conventions_;
  std::size_t statusColumns_ = 0; // the widest text of the status line shown
  std::size_t columnsNow_ = 0;    // the console's width as last asked
  bool interruptSet_ = false;
  LeadByteTable codePageLeadBytes_{};
  PathText text_ = PathText::CodePage;
  // The Windows folder under WOW64, where its Sysnative is named System32;
  // none elsewhere.
  WindowsFolder windows_;
  HANDLE input_ = INVALID_HANDLE_VALUE;
  std::uint64_t counterFrequency_ = 0; // ticks per second; 0 without a counter
};

} // namespace

std::unique_ptr<Platform> CreateSystemPlatform(int, char**) {
  return std::make_unique<Win32Platform>();
}

} // namespace tally
