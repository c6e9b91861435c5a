// fuzz_response_reader.cpp: fuzzes the response-file line reader.
//
// Input: byte 0 picks the line-end rule (bit 0: a lone LF ends a line too)
// and, with byte 1, the read size; byte 2 picks a read call to fail (bits
// 0-2, 0: none) and whether names hold lone surrogates (bit 3); the rest is
// the file. The lines, joined again with the terminators found between
// them, must give back the file's text up to its first Ctrl-Z, no line may
// hold a terminator, and nothing is read past the buffer that holds the
// Ctrl-Z. The text is the file itself, or, after a byte-order mark, the
// rest of a UTF-8 file or a UTF-16LE file's characters in UTF-8, as this
// target decodes them on its own.
#include <algorithm>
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

void AppendUtf8(std::string& text, std::uint32_t code) {
  if (code < 0x80) {
    text += static_cast<char>(code);
    return;
  }
  const int length = code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  text += static_cast<char>((0xF00u >> length) | (code >> (6 * (length - 1))));
  for (int shift = 6 * (length - 2); shift >= 0; shift -= 6)
    text += static_cast<char>(0x80 | ((code >> shift) & 0x3F));
}

// The file's text up to its first Ctrl-Z, and the offset in the file of
// the byte that ends that text (the Ctrl-Z's first byte, or the file's end).
struct Text {
  std::string Data;
  std::size_t FileEnd = 0;
  bool Wide = false;
};

Text TextOf(const std::string& file, bool loneSurrogates) {
  Text text;
  if (file.compare(0, 2, "\xFF\xFE") != 0) {
    const std::size_t start = file.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    text.FileEnd = std::min(file.find(kCtrlZ, start), file.size());
    text.Data = file.substr(start, text.FileEnd - start);
    return text;
  }
  text.Wide = true;
  text.FileEnd = file.size();
  std::vector<std::uint32_t> units;
  for (std::size_t i = 2; i + 1 < file.size(); i += 2) {
    units.push_back(static_cast<unsigned char>(file[i]) |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(file[i + 1])) << 8);
  }
  for (std::size_t k = 0; k < units.size(); ++k) {
    std::uint32_t code = units[k];
    if (code == static_cast<std::uint32_t>(kCtrlZ)) {
      text.FileEnd = 2 + 2 * k;
      break;
    }
    const bool high = code >= 0xD800 && code <= 0xDBFF;
    if (high && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF)
      code = 0x10000 + ((code - 0xD800) << 10) + (units[++k] - 0xDC00);
    else if (code >= 0xD800 && code <= 0xDFFF && !loneSurrogates)
      code = 0;
    AppendUtf8(text.Data, code);
  }
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 3)
    return 0;
  const bool lineFeedEndsLine = (bytes[0] & 1) != 0;
  const std::size_t readSize =
      1 + ((std::size_t{bytes[0]} >> 1) | (std::size_t{bytes[1]} << 7)) % 300;
  const int failingRead = bytes[2] % 8; // 0: none
  const bool loneSurrogates = (bytes[2] & 8) != 0;
  const std::string file(reinterpret_cast<const char*>(bytes + 3), size - 3);

  tally::FakePlatform fake;
  fake.MutableConventions().LineFeedEndsLine = lineFeedEndsLine;
  fake.MutableConventions().ResponseReadSize = readSize;
  fake.MutableConventions().LoneSurrogatesInNames = loneSurrogates;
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

  const Text text = TextOf(file, loneSurrogates);
  const std::string& data = text.Data;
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
    // The last read is the one that found the Ctrl-Z (its last byte) or the end.
    const std::size_t last = text.FileEnd + (text.Wide ? 1 : 0);
    FUZZ_CHECK(fake.BytesRead() <= std::min(file.size(), last + readSize));
  } else {
    FUZZ_CHECK(at <= data.size());
  }
  return 0;
}
