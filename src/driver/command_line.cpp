// command_line.cpp: the argument rules. The C runtime's own argv splitting is
// not used because its backslash-before-quote escapes would change paths
// such as "C:\My Files\".
#include "driver/command_line.h"

namespace tally {
namespace {

bool IsSeparator(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

// Skips separators and empty quote pairs in front of a piece.
std::size_t SkipToPiece(std::string_view line, std::size_t i) {
  for (;;) {
    while (i < line.size() && IsSeparator(line[i]))
      ++i;
    if (i + 1 < line.size() && line[i] == '"' && line[i + 1] == '"') {
      i += 2;
      continue;
    }
    return i;
  }
}

// Reads one piece starting at `i` into `piece` (when not null); returns the
// position after it.
std::size_t ReadPiece(std::string_view line, std::size_t i, std::string* piece) {
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && IsSeparator(c))
      break;
    if (piece)
      piece->push_back(c);
  }
  return i;
}

} // namespace

std::string ExtractArgument1(std::string_view commandLine) {
  commandLine = commandLine.substr(0, commandLine.find('\0'));
  std::size_t i = SkipToPiece(commandLine, 0);
  i = ReadPiece(commandLine, i, nullptr); // the program name
  i = SkipToPiece(commandLine, i);
  std::string argument;
  ReadPiece(commandLine, i, &argument);
  return argument;
}

} // namespace tally
