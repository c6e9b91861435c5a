// response_file.cpp: the response-file reader and its measuring loop.
#include "driver/response_file.h"

#include <string_view>

#include "measure/measure_path.h"
#include "measure/progress.h"

namespace tally {
namespace {

constexpr char kEndOfFileMark = 26; // Ctrl-Z

// The next byte without consuming it, refilling the buffer when it is used
// up; -1 at the physical end of the file.
int PeekByte(ResponseReader& reader) {
  if (reader.Position == reader.Length) {
    if (reader.AtEndOfFile)
      return -1;
    reader.Length =
        reader.Source.ReadInput(reader.Input, reader.Buffer.data(), reader.Buffer.size());
    reader.Position = 0;
    if (reader.Length == 0) {
      reader.AtEndOfFile = true;
      return -1;
    }
  }
  return static_cast<unsigned char>(reader.Buffer[reader.Position]);
}

bool EndsLine(char c, bool lineFeedEndsLine) {
  return c == '\r' || c == kEndOfFileMark || (lineFeedEndsLine && c == '\n');
}

// The next UTF-16 unit without taking it; -1 at the physical end of the
// file, where an odd last byte is dropped.
int PeekUnit(ResponseReader& reader) {
  if (reader.PeekedUnit < 0) {
    const int low = PeekByte(reader);
    if (low == -1)
      return -1;
    ++reader.Position;
    const int high = PeekByte(reader);
    if (high == -1)
      return -1;
    ++reader.Position;
    reader.PeekedUnit = low | high << 8;
  }
  return reader.PeekedUnit;
}

void TakeUnit(ResponseReader& reader) {
  reader.PeekedUnit = -1;
}

bool IsSurrogate(std::uint32_t code) {
  return code >= 0xD800 && code < 0xE000;
}

// Appends `code` in UTF-8; a lone surrogate is encoded as any other code
// point of its size, which is what a Windows name made of it needs.
void AppendUtf8(std::string& line, std::uint32_t code) {
  const auto byte = [&line](std::uint32_t value) { line.push_back(static_cast<char>(value)); };
  if (code < 0x80) {
    byte(code);
  } else if (code < 0x800) {
    byte(0xC0 | code >> 6);
    byte(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    byte(0xE0 | code >> 12);
    byte(0x80 | (code >> 6 & 0x3F));
    byte(0x80 | (code & 0x3F));
  } else {
    byte(0xF0 | code >> 18);
    byte(0x80 | (code >> 12 & 0x3F));
    byte(0x80 | (code >> 6 & 0x3F));
    byte(0x80 | (code & 0x3F));
  }
}

// ReadResponseLine on a UTF-16 file: the same rules, on characters.
bool ReadUtf16Line(ResponseReader& reader, std::string& line) {
  int unit = PeekUnit(reader);
  if (unit == -1 || unit == kEndOfFileMark)
    return false;
  line.clear();
  for (;;) {
    unit = PeekUnit(reader);
    if (unit == -1 || unit == kEndOfFileMark)
      return true; // a Ctrl-Z is left in place: the next end test stops at it
    TakeUnit(reader);
    if (unit == '\r') {
      if (PeekUnit(reader) == '\n')
        TakeUnit(reader);
      return true;
    }
    if (unit == '\n' && reader.LineFeedEndsLine)
      return true;
    auto code = static_cast<std::uint32_t>(unit);
    if (code >= 0xD800 && code < 0xDC00) {
      const int next = PeekUnit(reader);
      if (next >= 0xDC00 && next < 0xE000) {
        TakeUnit(reader);
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(next) - 0xDC00);
      }
    }
    // A zero byte, like a zero character, makes the line name nothing.
    if (IsSurrogate(code) && !reader.LoneSurrogatesInNames)
      code = 0;
    AppendUtf8(line, code);
  }
}

// The lines of the open response file, for a walk that measures several of
// them at once.
class ResponseLines final : public PathSource {
public:
  explicit ResponseLines(ResponseReader& reader) : reader_(reader) {}
  bool NextPath(std::string& path) override { return ReadResponseLine(reader_, path); }

private:
  ResponseReader& reader_;
};

} // namespace

ResponseReader::ResponseReader(Platform& platform, int input)
    : Source(platform), Input(input), LineFeedEndsLine(platform.Conventions().LineFeedEndsLine),
      LoneSurrogatesInNames(platform.Conventions().LoneSurrogatesInNames),
      Buffer(platform.Conventions().ResponseReadSize) {}

ListText ReadListText(ResponseReader& reader) {
  if (reader.MarkRead)
    return reader.Text;
  reader.MarkRead = true;
  struct Mark {
    std::string_view Bytes;
    ListText Text;
  };
  static constexpr Mark kMarks[] = {{"\xEF\xBB\xBF", ListText::Utf8},
                                    {"\xFF\xFE", ListText::Utf16LE}};
  // Bytes are taken only while they may still begin a mark, so a file
  // without one is read by the same calls as ever. No two marks begin alike.
  for (const Mark& mark : kMarks) {
    std::size_t matched = 0;
    while (matched < mark.Bytes.size() &&
           PeekByte(reader) == static_cast<unsigned char>(mark.Bytes[matched])) {
      ++reader.Position;
      ++matched;
    }
    if (matched == mark.Bytes.size())
      reader.Text = mark.Text;
    else if (matched > 0)
      reader.NoMark.assign(mark.Bytes.substr(0, matched));
    if (matched > 0)
      break;
  }
  return reader.Text;
}

bool ReadResponseLine(ResponseReader& reader, std::string& line) {
  if (ReadListText(reader) == ListText::Utf16LE)
    return ReadUtf16Line(reader, line);
  int next = PeekByte(reader);
  if ((next == -1 || next == kEndOfFileMark) && reader.NoMark.empty())
    return false;
  // A mark's beginning that was none begins the first line: none of its
  // bytes ends one.
  line.assign(reader.NoMark);
  reader.NoMark.clear();
  for (;;) {
    next = PeekByte(reader);
    if (next == -1)
      return true;
    // Take the rest of the buffer up to the terminator in one piece.
    const char* begin = reader.Buffer.data() + reader.Position;
    const char* end = reader.Buffer.data() + reader.Length;
    const char* stop = begin;
    while (stop != end && !EndsLine(*stop, reader.LineFeedEndsLine))
      ++stop;
    line.append(begin, stop);
    reader.Position += static_cast<std::size_t>(stop - begin);
    if (stop == end)
      continue;
    if (*stop == kEndOfFileMark)
      return true; // left in place: the next end test stops at it
    ++reader.Position;
    if (*stop == '\r' && PeekByte(reader) == '\n')
      ++reader.Position;
    return true;
  }
}

ResponseOutcome MeasureResponseFile(Platform& platform, const std::string& name,
                                    TUsageRecord& totals, const WalkSettings& settings) {
  if (!platform.FindResponseFile(name))
    return ResponseOutcome::NotFound;

  ResponseReader reader(platform, platform.OpenInput(name));
  std::string currentPath;
  TUsageRecord item;
  // One run's volumes, each asked once for all the lines on it.
  ClusterSizes clusterSizes;
  try {
    platform.SetPathText(ReadListText(reader) == ListText::Bytes ? PathText::CodePage
                                                                 : PathText::Utf8);
    if (settings.MostThreads == 1 && !settings.Schedule) {
      // One line at a time, each measured and added before the next is read.
      std::size_t line = 0;
      while (ReadResponseLine(reader, currentPath)) {
        if (settings.Progress != nullptr)
          settings.Progress->BeginLine(++line, totals);
        MeasurePath(platform, currentPath, item, settings, &clusterSizes);
        AddUsage(totals, item);
      }
    } else {
      // Lines in flight on the walk's walkers; the sums are added when all
      // are measured, and a failed read leaves the totals as they were.
      // Each walker's sums hold all its lines, and it publishes them for
      // the status line as it goes, which then names no line.
      ResponseLines lines(reader);
      TUsageRecord measured;
      WalkPaths(platform, lines, clusterSizes, measured, settings);
      AddUsage(totals, measured);
    }
  } catch (...) {
    platform.SetPathText(PathText::CodePage);
    // Not left open by a failed read; a failed close now cannot be told
    // over the error already on its way.
    try {
      platform.CloseInput(reader.Input);
    } catch (...) {
    }
    throw;
  }
  platform.SetPathText(PathText::CodePage);
  platform.CloseInput(reader.Input);
  return ResponseOutcome::Measured;
}

} // namespace tally
