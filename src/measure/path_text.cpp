// path_text.cpp: separator search, separator appending and drive parts.
#include "measure/path_text.h"

namespace tally {

std::size_t LastSeparatorPosition(std::string_view path, char separator,
                                  const LeadByteTable& leadBytes) {
  std::size_t i = path.size();
  while (i > 0) {
    --i;
    if (path[i] != separator)
      continue;
    // A trail byte equal to the separator follows an odd run of lead bytes.
    std::size_t leadRun = 0;
    while (leadRun < i && leadBytes[static_cast<unsigned char>(path[i - leadRun - 1])])
      ++leadRun;
    if (leadRun % 2 == 0)
      return i + 1;
    --i; // skip the lead byte of this character too
  }
  return 0;
}

std::string AppendBackslash(std::string path, const PlatformConventions& conventions) {
  if (LastSeparatorPosition(path, conventions.Separator, conventions.LeadBytes) != path.size())
    path.push_back(conventions.Separator);
  return path;
}

std::string DrivePart(std::string_view fullPath) {
  if (fullPath.size() >= 2 && fullPath[1] == ':')
    return std::string(fullPath.substr(0, 2));
  if (fullPath.size() < 2 || fullPath[0] != '\\' || fullPath[1] != '\\')
    return std::string();
  const std::size_t serverEnd = fullPath.find('\\', 2);
  if (serverEnd == std::string_view::npos)
    return std::string(fullPath);
  const std::size_t shareEnd = fullPath.find('\\', serverEnd + 1);
  const std::size_t end = shareEnd == std::string_view::npos ? fullPath.size() : shareEnd;
  // "\\server\" with no share name: the prefix is the server alone.
  return std::string(fullPath.substr(0, end == serverEnd + 1 ? serverEnd : end));
}

} // namespace tally
