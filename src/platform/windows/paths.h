// paths.h: the forms in which Windows paths reach the system: the
// extended-length form (\\?\C:\..., \\?\UNC\server\share\...), which the
// system takes as it is, with no MAX_PATH limit and no normalisation.
//
// Pure string functions, for narrow and wide strings alike, so that the
// unit tests and the fake volume use the same rules as win32.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tally {

// The wide strings of the Windows build. A traits type of their own keeps
// the run-time library's compiled std::wstring, and the wide streams and
// locales that it draws in, out of tally.exe: 40 KB of its 300.
struct WideCharTraits : std::char_traits<wchar_t> {};
using WideString = std::basic_string<wchar_t, WideCharTraits>;
using WideStringView = std::basic_string_view<wchar_t, WideCharTraits>;

// The longest path, in characters, that every Windows takes in its plain
// form (MAX_PATH less the terminating zero).
constexpr std::size_t kLongestPlainPath = 259;

// The extended-length form of `fullPath`, a full path as the system's path
// expansion gives it: "C:\dir" becomes "\\?\C:\dir", "\\server\share\dir"
// becomes "\\?\UNC\server\share\dir", a "\\.\" device prefix becomes
// "\\?\", and forward slashes become backslashes. A path already in
// extended-length form, and any path that is not a full one (relative,
// empty), is returned as it is.
std::string ExtendedLengthPath(std::string_view fullPath);
WideString ExtendedLengthPath(WideStringView fullPath);

// The directory at the top of a walk as the system is asked to list it: the
// extended-length form of `fullPath`, its full form, ending with a
// backslash; `path` itself (which ends with one) when it is in that form
// or in the NT form (\??\C:\...) already, or when the expansion failed.
// Each directory below is then this path, the names down to it and a
// backslash after each: no name is normalised, however it ends.
std::string TopListingPath(std::string path, std::string_view fullPath);
WideString TopListingPath(WideString path, WideStringView fullPath);

// The form in which a path named by the user (argument 1, a response-file
// line) goes to the system: `path` itself while both it and `fullPath`,
// its full form, fit kLongestPlainPath, so that the system treats it as it
// always has; else the extended-length form of `fullPath`. `path` itself too
// when it is in extended-length form already or in the NT form (\??\C:\...)
// that the system takes as it is, and when `fullPath` is empty (the
// expansion failed).
std::string NamedPathForSystem(std::string path, std::string_view fullPath);
WideString NamedPathForSystem(WideString path, WideStringView fullPath);

// The form in which the system resolves a path that the user named: `path`
// itself when it is in the NT form `\??\C:\...`, which the system takes as
// it is (its full form, expanded as a path below the current drive's root,
// names nothing); else `fullPath`, its full form.
WideStringView SystemFormOf(WideStringView path, WideStringView fullPath);

// True when `fullPath`, a full form as the system's path expansion gives
// it, names a device rather than a file: `\\.\NUL` for `NUL`, `C:\dir\nul`,
// `aux.txt` and every other name that the system takes for a device (which
// names it takes differs between versions of Windows; the expansion knows
// those of its own).
bool NamesDevice(WideStringView fullPath);

// Where `path` names `<folder>\Sysnative` or an entry below it, the name
// whole, its letters in any case: the length of `<folder>`, the part before
// the backslash of the first such component; npos where there is none.
std::size_t SysnativeFolderLength(WideStringView path);

// `path` with the component after its first `folderLength` characters, a
// Sysnative (SysnativeFolderLength), named System32.
WideString System32InPlaceOfSysnative(WideStringView path, std::size_t folderLength);

// `path` (as the system resolves it, SystemFormOf) with its first component
// named Sysnative named System32 where the folder before it is the Windows
// folder `windowsDirectory` by its letters, in any case (ASCII: the Windows
// folder's name is ASCII), the path plain or after one of the device
// prefixes \\?\, \\.\ and \??\; empty where it is not, and where
// `windowsDirectory` is empty. (System32ForSysnative, wow64.h, also knows the
// folder under its other names.)
WideString System32ForSysnativeByName(WideStringView path, WideStringView windowsDirectory);

// The UTF-16 units of `utf8`, UTF-8 in which a lone surrogate is encoded as
// any other code point is (so that every Windows name has a form). False,
// with `wide` untouched, when the bytes are not such text: a stray or
// missing continuation byte, a longer form than needed, a code point past
// U+10FFFF.
bool WideFromUtf8(std::string_view utf8, WideString* wide);

} // namespace tally
