// fuzz_command_line.cpp: fuzzes the Windows command-line splitter.
//
// The input is a whole command line. Besides the sanitizers' own checks, the
// result is compared with an independent reading that remembers for every
// byte whether it stood inside quotation marks, and quoting the result
// again must give it back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/command_line.h"
#include "fuzz_check.h"

namespace {

bool Separates(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

struct Piece {
  std::string Text;
  std::vector<bool> Quoted; // per byte of Text
};

// A second reading of the rules, as a scan over pieces rather than the
// product's skip-then-read steps.
Piece ReferenceArgument1(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  std::vector<Piece> pieces;
  std::size_t i = 0;
  while (i < line.size() && pieces.size() < 2) {
    if (Separates(line[i])) {
      ++i;
      continue;
    }
    // An empty pair in front of a piece is skipped, not a piece of its own.
    if (line.substr(i, 2) == "\"\"") {
      i += 2;
      continue;
    }
    Piece piece;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else if (!quoted && Separates(line[i])) {
        break;
      } else {
        piece.Text.push_back(line[i]);
        piece.Quoted.push_back(quoted);
      }
    }
    pieces.push_back(piece);
  }
  return pieces.size() == 2 ? pieces[1] : Piece{};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string argument = tally::ExtractArgument1(line);
  const Piece reference = ReferenceArgument1(line);

  FUZZ_CHECK(argument == reference.Text);
  FUZZ_CHECK(argument.size() <= size);
  FUZZ_CHECK(argument.find('"') == std::string::npos);
  FUZZ_CHECK(argument.find('\0') == std::string::npos);
  for (std::size_t i = 0; i < argument.size(); ++i)
    FUZZ_CHECK(!Separates(argument[i]) || reference.Quoted[i]);

  // Quoted again, the argument comes back unchanged, whatever follows it.
  if (!argument.empty()) {
    FUZZ_CHECK(tally::ExtractArgument1("p \"" + argument + "\" rest") == argument);
    FUZZ_CHECK(tally::ExtractArgument1("\"\"p\t\"" + argument + "\"") == argument);
  }
  return 0;
}
