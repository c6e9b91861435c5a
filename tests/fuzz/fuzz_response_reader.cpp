// fuzz_response_reader.cpp: fuzzes the response-file line reader.
//
// Input: byte 0 picks the line-end rule (bit 0: a lone LF ends a line too)
// and, with byte 1, the read size; byte 2 picks a read call to fail (0:
// none); the rest is the file. The lines, joined again with the terminators
// found between them, must give back the file up to its first Ctrl-Z, no
// line may hold a terminator, and nothing is read past the buffer that
// holds the Ctrl-Z.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/response_file.h"
#include "fuzz_check.h"
#include "platform/errors.h"
#include "platform/fake/fake.h"

namespace {

constexpr char kCtrlZ = 26;

bool IsTerminator(char c, bool lineFeedEndsLine) {
  return c == '\r' || c == kCtrlZ || (lineFeedEndsLine && c == '\n');
}

// The length of the terminator at `at` of `data`, which the line before it
// must be followed by; 0 at the end of the data.
std::size_t TerminatorAt(const std::string& data, std::size_t at, bool lineFeedEndsLine) {
  if (at == data.size())
    return 0;
  if (data[at] == '\r')
    return at + 1 < data.size() && data[at + 1] == '\n' ? 2 : 1;
  FUZZ_CHECK(lineFeedEndsLine && data[at] == '\n');
  return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 3)
    return 0;
  const bool lineFeedEndsLine = (bytes[0] & 1) != 0;
  const std::size_t readSize =
      1 + ((std::size_t{bytes[0]} >> 1) | (std::size_t{bytes[1]} << 7)) % 300;
  const int failingRead = bytes[2] % 8; // 0: none
  const std::string file(reinterpret_cast<const char*>(bytes + 3), size - 3);

  tally::FakePlatform fake;
  fake.MutableConventions().LineFeedEndsLine = lineFeedEndsLine;
  fake.MutableConventions().ResponseReadSize = readSize;
  fake.AddInputFile("C:\\list.txt", file);
  if (failingRead != 0)
    fake.FailNthCall(tally::FakePlatform::Call::ReadInput, failingRead);

  tally::ResponseReader reader(fake, fake.OpenInput("C:\\list.txt"));
  std::vector<std::string> lines;
  bool failed = false;
  try {
    std::string line;
    // Every line but an empty last one consumes at least one byte, so more
    // calls than bytes would mean the reader no longer advances.
    while (ReadResponseLine(reader, line)) {
      lines.push_back(line);
      FUZZ_CHECK(lines.size() <= file.size());
    }
  } catch (const tally::IoError& error) {
    FUZZ_CHECK(error.Code() == 23);
    failed = true;
  }
  FUZZ_CHECK(failed == (failingRead != 0 &&
                        fake.CallCount(tally::FakePlatform::Call::ReadInput) >= failingRead));

  const std::string data = file.substr(0, file.find(kCtrlZ));
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const char c : lines[i])
      FUZZ_CHECK(!IsTerminator(c, lineFeedEndsLine));
    FUZZ_CHECK(data.compare(at, lines[i].size(), lines[i]) == 0);
    at += lines[i].size();
    const std::size_t terminator = TerminatorAt(data, at, lineFeedEndsLine);
    // Only the last line may end with the data itself.
    FUZZ_CHECK(terminator != 0 || i + 1 == lines.size() || failed);
    at += terminator;
  }
  if (!failed) {
    FUZZ_CHECK(at == data.size());
    // The last read is the one that found the Ctrl-Z or the end.
    FUZZ_CHECK(fake.BytesRead() <= std::min(file.size(), data.size() + readSize));
  } else {
    FUZZ_CHECK(at <= data.size());
  }
  return 0;
}
