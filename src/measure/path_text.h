// path_text.h: pure string operations on paths: the last separator (double-
// byte aware), appending a separator, and cutting the drive part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tally {

// 1-based position of the last `separator` byte of `path`, 0 when there is
// none. A 0x5C byte that is the second byte of a double-byte character (by
// `leadBytes`) is not a separator.
std::size_t LastSeparatorPosition(std::string_view path, char separator,
                                  const LeadByteTable& leadBytes);

// `path` itself when its last separator is its last byte (the empty path
// included), else `path` with one separator appended.
std::string AppendBackslash(std::string path, const PlatformConventions& conventions);

// The drive part of an expanded Windows path: "C:" for a lettered drive,
// "\\server\share" for a UNC path, never with a trailing backslash; empty
// when the path is neither (as when the expansion failed).
std::string DrivePart(std::string_view fullPath);

} // namespace tally
