// paths.cpp: building the extended-length form of Windows paths.
#include "platform/windows/paths.h"

#include <algorithm>
#include <utility>

namespace tally {
namespace {

template <class Char, class Traits>
bool StartsWith(std::basic_string_view<Char, Traits> text, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || text[i] != static_cast<Char>(prefix[i]))
      return false;
  }
  return true;
}

template <class Char, class Traits> std::basic_string<Char, Traits> Literal(const char* text) {
  std::basic_string<Char, Traits> result;
  for (; *text != '\0'; ++text)
    result += static_cast<Char>(*text);
  return result;
}

template <class Char, class Traits>
std::basic_string<Char, Traits> Extended(std::basic_string_view<Char, Traits> fullPath) {
  using String = std::basic_string<Char, Traits>;
  // The system takes an extended-length path literally, so a forward slash
  // in one would be part of a name.
  if (StartsWith(fullPath, "\\\\?\\"))
    return String(fullPath);
  String path(fullPath);
  std::replace(path.begin(), path.end(), static_cast<Char>('/'), static_cast<Char>('\\'));
  const std::basic_string_view<Char, Traits> view(path);
  if (StartsWith(view, "\\\\?\\")) // "//?/": a device path the expansion would normalise
    return path;
  if (view.size() >= 3 && view[1] == static_cast<Char>(':') && view[2] == static_cast<Char>('\\'))
    return Literal<Char, Traits>("\\\\?\\") + path;
  if (StartsWith(view, "\\\\.\\"))
    return Literal<Char, Traits>("\\\\?\\") + path.substr(4);
  if (StartsWith(view, "\\\\") && view.size() > 2)
    return Literal<Char, Traits>("\\\\?\\UNC\\") + path.substr(2);
  return String(fullPath);
}

template <class Char, class Traits>
std::basic_string<Char, Traits> ForSystem(std::basic_string<Char, Traits> path,
                                          std::basic_string_view<Char, Traits> fullPath) {
  if (StartsWith(std::basic_string_view<Char, Traits>(path), "\\\\?\\") || fullPath.empty() ||
      (path.size() <= kLongestPlainPath && fullPath.size() <= kLongestPlainPath))
    return path;
  return Extended(fullPath);
}

template <class Char, class Traits>
std::basic_string<Char, Traits> TopListing(std::basic_string<Char, Traits> path,
                                           std::basic_string_view<Char, Traits> fullPath) {
  // A path given in extended-length form is the system's already; its
  // expansion (Wine's, at least) would drop a trailing dot all the same.
  const bool given = StartsWith(std::basic_string_view<Char, Traits>(path), "\\\\?\\");
  std::basic_string<Char, Traits> top =
      given || fullPath.empty() ? std::move(path) : Extended(fullPath);
  if (!top.empty() && top.back() != static_cast<Char>('\\'))
    top += static_cast<Char>('\\');
  return top;
}

} // namespace

std::string ExtendedLengthPath(std::string_view fullPath) {
  return Extended(fullPath);
}
WideString ExtendedLengthPath(WideStringView fullPath) {
  return Extended(fullPath);
}

std::string TopListingPath(std::string path, std::string_view fullPath) {
  return TopListing(std::move(path), fullPath);
}
WideString TopListingPath(WideString path, WideStringView fullPath) {
  return TopListing(std::move(path), fullPath);
}

std::string NamedPathForSystem(std::string path, std::string_view fullPath) {
  return ForSystem(std::move(path), fullPath);
}
WideString NamedPathForSystem(WideString path, WideStringView fullPath) {
  return ForSystem(std::move(path), fullPath);
}

} // namespace tally
