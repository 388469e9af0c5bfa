// DOS path text on this host: separators, drive letters, wildcards, case.
#include "platform/dos_path.h"

#include "platform/error_code.h"

namespace {


constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Drops trailing separators (but keeps a lone root separator's meaning to the caller).
std::string_view without_trailing_separators(std::string_view s) {
  while (!s.empty() && is_dos_separator(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool has_drive_letter(std::string_view text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

bool has_wildcard(std::string_view text) {
  return text.find_first_of("?*") != std::string_view::npos;
}

namespace {

template <bool (*is_separator)(char)>
int parse_path(std::string_view text, dos_path* out) {
  *out = dos_path{};
  if (text.empty() || has_drive_letter(text) || has_wildcard(text)) return dos_code::no_such_file;
  out->absolute = is_separator(text.front());
  std::string_view rest = text;
  while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
  out->trailing_separator = rest.size() != text.size() && !rest.empty();
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_separator(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !is_separator(rest[i])) ++i;
    if (i > start) out->components.push_back(rest.substr(start, i - start));
  }
  return 0;
}

constexpr bool is_either_separator(char c) { return is_dos_separator(c); }
constexpr bool is_host_separator(char c) { return c == '/'; }

}  // namespace

int parse_dos_path(std::string_view text, dos_path* out) { return parse_path<is_either_separator>(text, out); }

// Here a backslash is an ordinary name byte, so "a\b" is one component; drive letters and
// wildcards are still refused.
int parse_host_path(std::string_view text, dos_path* out) { return parse_path<is_host_separator>(text, out); }

// Separators come out single, and a trailing one is not reproduced.
std::string host_path_of(const dos_path& path) {
  std::string host;
  if (path.absolute) host.push_back('/');
  for (std::size_t i = 0; i < path.components.size(); ++i) {
    if (i > 0) host.push_back('/');
    host.append(path.components[i].data(), path.components[i].size());
  }
  return host;
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool same_dos_path(std::string_view a, std::string_view b) {
  a = without_trailing_separators(a);
  b = without_trailing_separators(b);
  if (a.size() == b.size()) {
    // Usually both have single separators: compare them position by position.
    unsigned char differ = 0;
    for (std::size_t k = 0; k < a.size(); ++k)
      differ |= folded_dos_byte(a[k]) ^ folded_dos_byte(b[k]);
    // A difference settles nothing yet: "A\\B\C" and "A\B\\C" are both six bytes long and differ
    // by position, yet the loop below finds them equal.
    if (differ == 0) return true;
  }
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // A run of separators matches a run of any other length.
    if (is_dos_separator(a[i]) && is_dos_separator(b[j])) {
      while (i < a.size() && is_dos_separator(a[i])) ++i;
      while (j < b.size() && is_dos_separator(b[j])) ++j;
      continue;
    }
    if (ascii_lower(a[i]) != ascii_lower(b[j])) return false;
    ++i;
    ++j;
  }
  return i == a.size() && j == b.size();
}

void append_folded(std::string_view text, std::string* out) {
  // Only the appended bytes are folded; what out already held stays as it was.
  const std::size_t start = out->size();
  out->append(text.data(), text.size());
  for (std::size_t i = start; i < out->size(); ++i) (*out)[i] = static_cast<char>(folded_dos_byte((*out)[i]));
}
