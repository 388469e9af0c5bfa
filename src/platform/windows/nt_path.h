// Windows path text: UTF-8 names to UTF-16 and back, and full paths to the
// NT names that reach any length. Pure text work, no system calls, so that
// it can be table-tested.
#pragma once

#include <string>
#include <string_view>

// The UTF-16 form of a name or path given in UTF-8. A lone surrogate, which
// Windows names may hold, is written in the three-byte form UTF-8 would give
// it, so that every host name has one spelling and comes back unchanged.
// False for bytes that no host name converts to (not UTF-8 in that sense).
bool wide_from_utf8(std::string_view text, std::wstring* out);

// The UTF-8 form of a UTF-16 name, lone surrogates as above.
void utf8_from_wide(std::wstring_view name, std::string* out);

// How many characters of a full Win32 path are its root: "C:\" 3,
// "\\server\share\" up to and with the separator after the share,
// "\\.\C:\" 7. 0 when the path has none of these forms.
std::size_t root_length(std::wstring_view full);

// A full Win32 path (from GetFullPathNameW) as an NT object name that has no
// length limit: "C:\x" is "\??\C:\x", "\\srv\share\x" is "\??\UNC\srv\share\x",
// a "\\.\" device path keeps its device. Trailing separators are dropped
// except the one that makes a root ("C:\").
std::wstring nt_name_of(std::wstring_view full);
