// windows_paths.cpp: building the extended-length form of Windows paths.
#include "platform/windows_paths.h"

#include <algorithm>
#include <utility>

namespace tally {
namespace {

template <class Char> bool StartsWith(std::basic_string_view<Char> text, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || text[i] != static_cast<Char>(prefix[i]))
      return false;
  }
  return true;
}

template <class Char> std::basic_string<Char> Widened(const char* text) {
  std::basic_string<Char> result;
  for (; *text != '\0'; ++text)
    result += static_cast<Char>(*text);
  return result;
}

template <class Char> std::basic_string<Char> Extended(std::basic_string_view<Char> fullPath) {
  // The system takes an extended-length path literally, so a forward slash
  // in one would be part of a name.
  if (StartsWith(fullPath, "\\\\?\\"))
    return std::basic_string<Char>(fullPath);
  std::basic_string<Char> path(fullPath);
  std::replace(path.begin(), path.end(), static_cast<Char>('/'), static_cast<Char>('\\'));
  const std::basic_string_view<Char> view(path);
  if (StartsWith(view, "\\\\?\\")) // "//?/": a device path the expansion would normalise
    return path;
  if (view.size() >= 3 && view[1] == static_cast<Char>(':') && view[2] == static_cast<Char>('\\'))
    return Widened<Char>("\\\\?\\") + path;
  if (StartsWith(view, "\\\\.\\"))
    return Widened<Char>("\\\\?\\") + path.substr(4);
  if (StartsWith(view, "\\\\") && view.size() > 2)
    return Widened<Char>("\\\\?\\UNC\\") + path.substr(2);
  return std::basic_string<Char>(fullPath);
}

template <class Char>
std::basic_string<Char> ForSystem(std::basic_string<Char> path,
                                  std::basic_string_view<Char> fullPath) {
  if (fullPath.empty() ||
      (path.size() <= kLongestPlainPath && fullPath.size() <= kLongestPlainPath))
    return path;
  return Extended(fullPath);
}

template <class Char>
std::basic_string<Char> TopListing(std::basic_string<Char> path,
                                   std::basic_string_view<Char> fullPath) {
  std::basic_string<Char> top = fullPath.empty() ? std::move(path) : Extended(fullPath);
  if (!top.empty() && top.back() != static_cast<Char>('\\'))
    top += static_cast<Char>('\\');
  return top;
}

} // namespace

std::string ExtendedLengthPath(std::string_view fullPath) {
  return Extended(fullPath);
}
std::wstring ExtendedLengthPath(std::wstring_view fullPath) {
  return Extended(fullPath);
}

std::string TopListingPath(std::string path, std::string_view fullPath) {
  return TopListing(std::move(path), fullPath);
}
std::wstring TopListingPath(std::wstring path, std::wstring_view fullPath) {
  return TopListing(std::move(path), fullPath);
}

std::string NamedPathForSystem(std::string path, std::string_view fullPath) {
  return ForSystem(std::move(path), fullPath);
}
std::wstring NamedPathForSystem(std::wstring path, std::wstring_view fullPath) {
  return ForSystem(std::move(path), fullPath);
}

} // namespace tally
