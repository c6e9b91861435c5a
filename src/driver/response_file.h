// response_file.h: measuring every path listed in a response file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "measure/usage.h"
#include "measure/walk.h"
#include "platform/platform.h"

namespace tally {

// What a response file's first bytes say about its text. Only a file that
// begins with a byte-order mark is anything but bytes.
enum class ListText : std::uint8_t {
  Bytes,   // no mark: every byte is part of a path, as it always was
  Utf8,    // EF BB BF: UTF-8, the mark dropped
  Utf16LE, // FF FE: UTF-16 little-endian, the mark dropped; lines become UTF-8
};

// Reads a response file front to back through a small buffer, one line at
// a time. A line ends at CR (an LF right after it belongs to the end too)
// and, with LineFeedEndsLine (on every platform), at a lone LF; the data ends
// at the end of the file or at the first Ctrl-Z, whichever comes first. In
// a UTF-16 file these are characters, not bytes.
struct ResponseReader {
  ResponseReader(Platform& platform, int input);

  Platform& Source;
  int Input;
  bool LineFeedEndsLine;
  bool LoneSurrogatesInNames;
  std::vector<char> Buffer;
  std::size_t Position = 0;
  std::size_t Length = 0;
  bool AtEndOfFile = false;
  bool MarkRead = false;
  ListText Text = ListText::Bytes;
  // The bytes of a mark's beginning that turned out to be no mark: the
  // first line's first bytes.
  std::string NoMark;
  int PeekedUnit = -1; // UTF-16: a unit read and not yet taken
};

// The file's text form, read from its first bytes when first asked; read
// failures throw IoError. ReadResponseLine asks it itself.
ListText ReadListText(ResponseReader& reader);

// Replaces `line` with the next line, without its terminator; false when
// the data is exhausted. A UTF-16 line is given as UTF-8 (a lone surrogate
// as its own code point where LoneSurrogatesInNames, else as a zero byte,
// so that the line names nothing). Read failures throw IoError.
bool ReadResponseLine(ResponseReader& reader, std::string& line);

enum class ResponseOutcome { Measured, NotFound };

// Adds the measurement of every line of the response file `name` into
// `totals`, in file order; the lines of a file with a mark are given to the
// platform as UTF-8 paths. NotFound, with nothing measured, when `name` is
// not a plain file. Open, read and close failures throw IoError.
ResponseOutcome MeasureResponseFile(Platform& platform, const std::string& name,
                                    TUsageRecord& totals,
                                    const WalkSettings& settings = WalkSettings());

} // namespace tally
