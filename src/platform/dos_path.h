// DOS path text on this host: separators, drive letters, wildcards, case.
// Pure text work, no system calls, so that it can be table-tested.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct dos_path {
  bool absolute = false;            // began with a separator: starts at the host's root
  bool trailing_separator = false;  // ended with one: must name a directory
  std::vector<std::string_view> components;  // views into the parsed text
};

constexpr bool is_dos_separator(char c) { return c == '\\' || c == '/'; }

// A path that begins with a letter and a colon names a drive, which the host does not have.
bool has_drive_letter(std::string_view text);

bool has_wildcard(std::string_view text);

// Splits text into components. Returns 0, or the error code (2) for a path
// that names nothing on this host: empty, with a drive letter, or with a wildcard.
int parse_dos_path(std::string_view text, dos_path* out);

// Splits text as the host does: only "/" separates, and "\" is a byte of a
// name. The same checks and codes as parse_dos_path.
int parse_host_path(std::string_view text, dos_path* out);

// The components joined with "/", with a leading "/" for an absolute path.
std::string host_path_of(const dos_path& path);

// A byte with A-Z as a-z: the only case DOS names have.
constexpr unsigned char ascii_lower(char byte) {
  const auto c = static_cast<unsigned char>(byte);
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// A byte as case-blind comparisons see it: A-Z as a-z, "/" as "\".
constexpr unsigned char folded_dos_byte(char byte) {
  const auto c = static_cast<unsigned char>(byte);
  const auto lower = static_cast<unsigned char>(c + ((static_cast<unsigned char>(c - 'A') < 26u) << 5));
  return lower == '/' ? static_cast<unsigned char>('\\') : lower;
}

// Appends text to out with every byte folded.
void append_folded(std::string_view text, std::string* out);

// Equal without regard to ASCII case; bytes 0x80-0xFF must match exactly.
bool same_name_ignoring_case(std::string_view a, std::string_view b);

// Equal as DOS paths: ASCII case ignored, "\" and "/" alike, runs of separators
// as one, a trailing separator ignored.
bool same_dos_path(std::string_view a, std::string_view b);
