// command_line.h: cutting argument 1 out of a whole Windows command line.
#pragma once

#include <string>
#include <string_view>

namespace tally {

// Argument 1 of `commandLine` (program name first) by tally's rules:
// characters 1..32 separate; a quotation mark opens a run that lasts to the
// next one or the end, and is itself dropped; an empty pair before a piece
// is skipped; a backslash is an ordinary character. Empty when there is no
// argument 1. A zero byte ends the command line.
std::string ExtractArgument1(std::string_view commandLine);

} // namespace tally
