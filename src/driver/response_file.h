// response_file.h: measuring every path listed in a response file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "measure/usage.h"
#include "measure/walk.h"
#include "platform/platform.h"

namespace tally {

// Reads a response file front to back through a small buffer, one line at
// a time. A line ends at CR (an LF right after it belongs to the end too)
// and, with LineFeedEndsLine (on every platform), at a lone LF; the data ends
// at the end of the file or at the first Ctrl-Z byte, whichever comes first.
struct ResponseReader {
  ResponseReader(Platform& platform, int input);

  Platform& Source;
  int Input;
  bool LineFeedEndsLine;
  std::vector<char> Buffer;
  std::size_t Position = 0;
  std::size_t Length = 0;
  bool AtEndOfFile = false;
};

// Replaces `line` with the next line, without its terminator; false when
// the data is exhausted. Read failures throw IoError.
bool ReadResponseLine(ResponseReader& reader, std::string& line);

enum class ResponseOutcome { Measured, NotFound };

// Adds the measurement of every line of the response file `name` into
// `totals`, in file order. NotFound, with nothing measured, when `name` is
// not a plain file. Open, read and close failures throw IoError.
ResponseOutcome MeasureResponseFile(Platform& platform, const std::string& name,
                                    TUsageRecord& totals,
                                    const WalkSettings& settings = WalkSettings());

} // namespace tally
