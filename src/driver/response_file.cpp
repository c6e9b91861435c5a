// response_file.cpp: the response-file reader and its measuring loop.
#include "driver/response_file.h"

#include "measure/measure_path.h"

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

} // namespace

ResponseReader::ResponseReader(Platform& platform, int input)
    : Source(platform), Input(input), LineFeedEndsLine(platform.Conventions().LineFeedEndsLine),
      Buffer(platform.Conventions().ResponseReadSize) {}

bool ReadResponseLine(ResponseReader& reader, std::string& line) {
  int next = PeekByte(reader);
  if (next == -1 || next == kEndOfFileMark)
    return false;
  line.clear();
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
  std::int64_t ignoredSize = 0;
  if (!platform.FindPlainFile(name, &ignoredSize))
    return ResponseOutcome::NotFound;

  ResponseReader reader(platform, platform.OpenInput(name));
  std::string currentPath;
  TUsageRecord item;
  try {
    while (ReadResponseLine(reader, currentPath)) {
      MeasurePath(platform, currentPath, item, settings);
      AddUsage(totals, item);
    }
  } catch (...) {
    // Not left open by a failed read; a failed close now cannot be told
    // over the error already on its way.
    try {
      platform.CloseInput(reader.Input);
    } catch (...) {
    }
    throw;
  }
  platform.CloseInput(reader.Input);
  return ResponseOutcome::Measured;
}

} // namespace tally
