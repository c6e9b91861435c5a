// paths.cpp: building the extended-length form of Windows paths.
#include "platform/windows/paths.h"

#include <algorithm>
#include <utility>

namespace tally {
namespace {

// Rewrites Windows paths as pure string work, with no system call. The public overloads for narrow
// and wide strings forward to shared templates, so both follow the same rules. Extended does the
// prefixing; ForSystem and TopListing decide whether a path needs it, and fall back on the
// caller's own path when the full form is empty. System32ForSysnative and WideFromUtf8 stand
// apart: the first swaps one path component, the second decodes bytes strictly and gives no
// partial result.
template <class Char, class Traits>
bool StartsWith(std::basic_string_view<Char, Traits> text, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || text[i] != static_cast<Char>(prefix[i]))
      return false;
  }
  return true;
}

// Widens character by character, which holds because the literals passed here are ASCII; one
// narrow literal thus serves both character types.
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
  // The backslash is required: "C:dir" is relative to the drive's current directory and falls
  // through unchanged. "C:/dir" arrives here as "C:\dir" and leaves as "\\?\C:\dir".
  if (view.size() >= 3 && view[1] == static_cast<Char>(':') && view[2] == static_cast<Char>('\\'))
    return Literal<Char, Traits>("\\\\?\\") + path;
  // Must come before the server test, as "\\.\" also begins with two backslashes and would
  // otherwise turn into a UNC path.
  if (StartsWith(view, "\\\\.\\"))
    return Literal<Char, Traits>("\\\\?\\") + path.substr(4);
  if (StartsWith(view, "\\\\") && view.size() > 2)
    return Literal<Char, Traits>("\\\\?\\UNC\\") + path.substr(2);
  // Gives back the argument, not the converted copy, so a relative path keeps its forward slashes.
  return String(fullPath);
}

// The forms that the system takes as they are: extended-length (\\?\) and
// the NT form (\??\) that it stands for.
template <class Char, class Traits> bool TakenAsItIs(std::basic_string_view<Char, Traits> path) {
  return StartsWith(path, "\\\\?\\") || StartsWith(path, "\\??\\");
}

template <class Char, class Traits>
std::basic_string<Char, Traits> ForSystem(std::basic_string<Char, Traits> path,
                                          std::basic_string_view<Char, Traits> fullPath) {
  if (TakenAsItIs(std::basic_string_view<Char, Traits>(path)) || fullPath.empty() ||
      (path.size() <= kLongestPlainPath && fullPath.size() <= kLongestPlainPath))
    return path;
  return Extended(fullPath);
}

template <class Char, class Traits>
std::basic_string<Char, Traits> TopListing(std::basic_string<Char, Traits> path,
                                           std::basic_string_view<Char, Traits> fullPath) {
  // A path given in extended-length form is the system's already; its
  // expansion (Wine's, at least) would drop a trailing dot all the same. One
  // in the NT form has no full form: its expansion names a folder `??`.
  const bool given = TakenAsItIs(std::basic_string_view<Char, Traits>(path));
  std::basic_string<Char, Traits> top =
      given || fullPath.empty() ? std::move(path) : Extended(fullPath);
  if (!top.empty() && top.back() != static_cast<Char>('\\'))
    top += static_cast<Char>('\\');
  return top;
}

// Letters compared as Windows compares names, here for ASCII alone.
template <class Char> Char AsciiUpper(Char c) {
  return c >= static_cast<Char>('a') && c <= static_cast<Char>('z')
             ? static_cast<Char>(c - static_cast<Char>('a') + static_cast<Char>('A'))
             : c;
}

// True when `text` begins with `prefix`, letters in any case.
bool StartsWithFolded(WideStringView text, WideStringView prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiUpper(text[i]) != AsciiUpper(prefix[i]))
      return false;
  }
  return true;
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

WideStringView SystemFormOf(WideStringView path, WideStringView fullPath) {
  return StartsWith(path, "\\??\\") ? path : fullPath;
}

bool NamesDevice(WideStringView fullPath) {
  return StartsWith(fullPath, "\\\\.\\") && fullPath.size() > 4 &&
         fullPath.find(L'\\', 4) == WideStringView::npos;
}

std::size_t SysnativeFolderLength(WideStringView path) {
  const WideString alias = Literal<wchar_t, WideCharTraits>("\\Sysnative");
  for (std::size_t at = path.find(L'\\'); at != WideStringView::npos;
       at = path.find(L'\\', at + 1)) {
    const WideStringView rest = path.substr(at);
    if (StartsWithFolded(rest, alias) &&
        (rest.size() == alias.size() || rest[alias.size()] == L'\\'))
      return at;
  }
  return WideStringView::npos;
}

WideString System32InPlaceOfSysnative(WideStringView path, std::size_t folderLength) {
  constexpr std::size_t kAliasLength = sizeof "\\Sysnative" - 1;
  WideString native(path.substr(0, folderLength));
  native += Literal<wchar_t, WideCharTraits>("\\System32");
  native.append(path.substr(std::min(path.size(), folderLength + kAliasLength)));
  return native;
}

namespace {

// True when `folder` names the folder `name` by its letters.
bool NamesFolder(WideStringView folder, WideStringView name) {
  const auto withoutTrailing = [](WideStringView path) {
    while (!path.empty() && path.back() == L'\\')
      path.remove_suffix(1);
    return path;
  };
  folder = withoutTrailing(folder);
  name = withoutTrailing(name);
  // The redirector takes each device form of a path as it takes the plain one.
  for (const char* prefix : {"\\\\?\\", "\\\\.\\", "\\??\\"}) {
    if (StartsWith(folder, prefix)) {
      folder.remove_prefix(4);
      break;
    }
  }
  return !name.empty() && folder.size() == name.size() && StartsWithFolded(folder, name);
}

} // namespace

WideString System32ForSysnativeByName(WideStringView path, WideStringView windowsDirectory) {
  const std::size_t folder = SysnativeFolderLength(path);
  if (folder == WideStringView::npos || !NamesFolder(path.substr(0, folder), windowsDirectory))
    return WideString();
  return System32InPlaceOfSysnative(path, folder);
}

bool WideFromUtf8(std::string_view utf8, WideString* wide) {
  // The smallest code point that needs each length, so that each has one form.
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  WideString units;
  // Enough for any input, as one to three bytes give one unit and four bytes give two.
  units.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC0 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF8 ? 4
                                             : 0;
    // Subtracting from the size cannot wrap, because `i` is below it here.
    if (length == 0 || utf8.size() - i < length)
      return false;
    // The mask strips the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      code = code << 6 | (next & 0x3Fu);
    }
    // C0 80 decodes to 0, below 0x80, and fails; F4 90 80 80 gives 0x110000 and fails too.
    // Surrogates pass.
    if (code < kLeast[length] || code > 0x10FFFF)
      return false;
    // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower bits 0x200 give D83D DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      units += static_cast<wchar_t>(0xD800 + (code >> 10));
      units += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
    } else {
      units += static_cast<wchar_t>(code);
    }
    i += length;
  }
  *wide = std::move(units);
  return true;
}

} // namespace tally
