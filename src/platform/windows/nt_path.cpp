// Windows path text: UTF-8 and UTF-16 names, NT names of full paths.
#include "platform/windows/nt_path.h"

namespace {

constexpr bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

constexpr bool is_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// High surrogates carry the upper ten bits of a code point above FFFF, low surrogates the lower
// ten.
constexpr bool is_high_surrogate(unsigned c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool is_low_surrogate(unsigned c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Where the component that starts at from ends (at a separator or the end).
std::size_t component_end(std::wstring_view s, std::size_t from) {
  while (from < s.size() && !is_separator(s[from])) ++from;
  // Without a separator this is the end of the text, which callers take to mean that no component
  // follows.
  return from;
}

// "\\server\share\": the two components after the leading pair.
std::size_t unc_root_length(std::wstring_view s, std::size_t start) {
  // With start 2, "\\srv\share\x" gives server_end 5 and share_end 11, so the root is 12
  // characters. A path that stops at the server or the share is root throughout.
  std::size_t server_end = component_end(s, start);
  if (server_end == s.size()) return s.size();
  std::size_t share_end = component_end(s, server_end + 1);
  return share_end < s.size() ? share_end + 1 : share_end;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// being read past its end.
bool starts_with(std::wstring_view s, std::wstring_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Surrogates are not refused here: D800 takes the three-byte branch and becomes ED A0 80.
void append_code_point(unsigned c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one code point at text[*i], advancing *i. False for a malformed,
// overlong or out-of-range sequence.
bool next_code_point(std::string_view text, std::size_t* i, unsigned* out) {
  const auto lead = static_cast<unsigned char>(text[*i]);
  std::size_t extra;
  unsigned c, least;
  if (lead < 0x80) {
    *out = lead;
    ++*i;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, c = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, c = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, c = lead & 0x07, least = 0x10000;
  } else {
    // Continuation bytes cannot lead, C0 and C1 could only start overlong forms, and F5 upwards
    // would pass 10FFFF.
    return false;
  }
  // *i must be inside the text on entry. The difference counts the lead byte too, so a sequence
  // cut off by the end fails before any read beyond it.
  if (text.size() - *i <= extra) return false;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[*i + k]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below its least of 800, and F4 90 80 80 to 110000; both fail. *i moves
  // only on success.
  if (c < least || c > 0x10FFFF) return false;
  *i += extra + 1;
  *out = c;
  return true;
}

}  // namespace

bool wide_from_utf8(std::string_view text, std::wstring* out) {
  out->clear();
  // No sequence yields more UTF-16 units than it has bytes, so one reservation is enough.
  out->reserve(text.size());
  bool after_high_surrogate = false;
  for (std::size_t i = 0; i < text.size();) {
    unsigned c;
    if (!next_code_point(text, &i, &c)) return false;
    // A pair written as two three-byte halves would be a second spelling of
    // the four-byte form: no host name converts to it.
    if (after_high_surrogate && is_low_surrogate(c)) return false;
    after_high_surrogate = is_high_surrogate(c);
    if (c >= 0x10000) {
      // 1F600 leaves F600, whose upper ten bits give D83D and lower ten DE00.
      c -= 0x10000;
      out->push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out->push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out->push_back(static_cast<wchar_t>(c));
    }
  }
  return true;
}

void utf8_from_wide(std::wstring_view name, std::string* out) {
  out->clear();
  out->reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned c = static_cast<unsigned short>(name[i]);
    // A high surrogate at the end or before anything but a low one stays as it is and is written
    // alone.
    if (is_high_surrogate(c) && i + 1 < name.size() && is_low_surrogate(static_cast<unsigned short>(name[i + 1]))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<unsigned short>(name[i + 1]) - 0xDC00);
      ++i;
    }
    append_code_point(c, out);
  }
}

std::size_t root_length(std::wstring_view full) {
  if (full.size() >= 3 && is_letter(full[0]) && full[1] == L':' && is_separator(full[2])) return 3;
  // Tested before the plain UNC form, which would otherwise take "." or "?" for a server name.
  if (starts_with(full, L"\\\\.\\") || starts_with(full, L"\\\\?\\")) {
    std::wstring_view rest = full.substr(4);
    if (rest.size() >= 3 && is_letter(rest[0]) && rest[1] == L':' && is_separator(rest[2])) return 7;
    // 8 skips the four-character prefix and "UNC\", so the server starts there.
    if (starts_with(rest, L"UNC\\")) return unc_root_length(full, 8);
    std::size_t device_end = component_end(full, 4);
    return device_end < full.size() ? device_end + 1 : device_end;
  }
  if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) return unc_root_length(full, 2);
  return 0;
}

std::wstring nt_name_of(std::wstring_view full) {
  // Measured before trimming, so that "C:\" keeps its separator while "C:\x\" loses the last one.
  const std::size_t root = root_length(full);
  while (full.size() > root && full.size() > 1 && is_separator(full.back())) full.remove_suffix(1);
  std::wstring nt = L"\\??\\";
  if (starts_with(full, L"\\\\.\\") || starts_with(full, L"\\\\?\\")) {
    nt.append(full.substr(4));
  } else if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) {
    nt.append(L"UNC\\");
    nt.append(full.substr(2));
  } else {
    nt.append(full);
  }
  return nt;
}
