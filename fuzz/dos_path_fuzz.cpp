// Fuzz target for the DOS path text work of the platform layer: parsing, the
// host path, and the two comparisons.
//
// Input: two paths, separated by the first NUL byte (the second is empty when
// there is none). Each is parsed and compared with variants of itself; then
// the two are compared with each other both ways.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/dos_path.h"

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }
// Tests ASCII ranges directly, so the answer does not depend on a locale and bytes from 0x80 up
// are not letters.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The same path as DOS sees it: separators swapped, ASCII letters case-swapped.
std::string swapped(std::string_view path) {
  std::string s(path);
  // Flipping bit 0x20 turns 'A' (0x41) into 'a' (0x61) and back, so "a\B" becomes "A/b".
  for (char& c : s) {
    if (c == '\\')
      c = '/';
    else if (c == '/')
      c = '\\';
    else if (is_ascii_letter(c))
      c = static_cast<char>(c ^ 0x20);
  }
  return s;
}

// A plain second splitter to hold the parser's answer against. Runs of separators count as one and
// leading or trailing ones add nothing: "\a//b\" gives "a" and "b". The parts view path's own
// text, so they last only as long as it does.
std::vector<std::string_view> reference_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    // After a trailing separator start already equals the size; without this test "a/" would gain
    // an empty second part.
    if (i > start) parts.push_back(path.substr(start, i - start));
  }
  return parts;
}

// The cases the parsers must answer with 2. Only the first two characters decide about a drive, so
// "c:\x" counts and "1:" does not, while a wildcard counts anywhere in the path.
bool names_nothing(std::string_view path) {
  bool drive = path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
  return path.empty() || drive || path.find_first_of("?*") != std::string_view::npos;
}

// Parses path and checks the result; returns whether it parsed.
bool check_parse(std::string_view path, dos_path* parsed) {
  const int r = parse_dos_path(path, parsed);
  if (names_nothing(path)) {
    FUZZ_CHECK(r == 2, "an empty path, a drive letter or a wildcard gave %d, not 2", r);
    return false;
  }
  FUZZ_CHECK(r == 0, "a plain path gave %d", r);
  // front() is valid here because the empty path has already returned above.
  FUZZ_CHECK(parsed->absolute == is_separator(path.front()), "absolute is %d", parsed->absolute);

  const std::vector<std::string_view> want = reference_components(path);
  // Comparing the counts first keeps the index into want within range in the loop below.
  FUZZ_CHECK(parsed->components.size() == want.size(), "%zu components, not %zu", parsed->components.size(),
             want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string_view got = parsed->components[i];
    FUZZ_CHECK(!got.empty(), "component %zu is empty", i);
    FUZZ_CHECK(got.find_first_of("\\/") == std::string_view::npos, "component %zu holds a separator", i);
    // Equal text is not enough: the component must point into path itself, which a copy would not.
    FUZZ_CHECK(got.data() >= path.data() && got.data() + got.size() <= path.data() + path.size(),
               "component %zu does not view the parsed text", i);
    FUZZ_CHECK(got == want[i], "component %zu is \"%.*s\", not \"%.*s\"", i, static_cast<int>(got.size()),
               got.data(), static_cast<int>(want[i].size()), want[i].data());
  }
  // A path of separators alone has no components, and its trailing_separator is left unchecked.
  if (!want.empty()) {
    FUZZ_CHECK(parsed->trailing_separator == is_separator(path.back()), "trailing_separator is %d",
               parsed->trailing_separator);
  }

  const std::string host = host_path_of(*parsed);
  FUZZ_CHECK(host.find('\\') == std::string::npos, "the host path \"%s\" holds a backslash", host.c_str());
  FUZZ_CHECK(host.find("//") == std::string::npos, "the host path \"%s\" holds \"//\"", host.c_str());
  // Ties the host path back to the input: converting must not change which DOS path is named.
  FUZZ_CHECK(same_dos_path(path, host), "the host path \"%s\" is another DOS path", host.c_str());
  return true;
}

// Read as the host reads it, only "/" separates: a backslash stays inside its
// component, so a listed name can never become a path of several.
void check_host_parse(std::string_view path) {
  dos_path parsed;
  const int r = parse_host_path(path, &parsed);
  if (names_nothing(path)) {
    FUZZ_CHECK(r == 2, "an empty path, a drive letter or a wildcard gave %d, not 2", r);
    return;
  }
  FUZZ_CHECK(r == 0, "a plain path gave %d", r);
  FUZZ_CHECK(parsed.absolute == (path.front() == '/'), "absolute is %d", parsed.absolute);
  std::vector<std::string_view> want;
  for (std::size_t i = 0; i < path.size();) {
    // find gives npos after the last slash, and min turns that into the end of the text. For
    // "a//b" the rounds see 0 to 1, 2 to 2 (empty, dropped) and 3 to 4.
    const std::size_t end = std::min(path.find('/', i), path.size());
    if (end > i) want.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  FUZZ_CHECK(parsed.components == want, "%zu components, not the %zu between slashes", parsed.components.size(),
             want.size());
  if (!want.empty()) {
    FUZZ_CHECK(parsed.trailing_separator == (path.back() == '/'), "trailing_separator is %d",
               parsed.trailing_separator);
  }
}

void check_alone(std::string_view path) {
  dos_path parsed;
  // The result is ignored on purpose: the comparisons below must also hold for text that does not
  // parse, such as "" or "a*".
  check_parse(path, &parsed);
  check_host_parse(path);

  FUZZ_CHECK(same_dos_path(path, path), "a path differs from itself");
  FUZZ_CHECK(same_name_ignoring_case(path, path), "a name differs from itself");
  const std::string other = swapped(path);
  FUZZ_CHECK(same_dos_path(path, other) && same_dos_path(other, path),
             "separators or ASCII case swapped make another path");
  // Separators stay as they are here, since a name comparison does not take "\" and "/" as equal.
  std::string case_only(path);
  for (char& c : case_only)
    if (is_ascii_letter(c)) c = static_cast<char>(c ^ 0x20);
  FUZZ_CHECK(same_name_ignoring_case(path, case_only), "ASCII case swapped makes another name");

  // Bytes from 0x80 up have no case here: changing one makes another name.
  const auto high = std::find_if(path.begin(), path.end(), [](char c) { return (c & 0x80) != 0; });
  if (high != path.end()) {
    const std::size_t i = static_cast<std::size_t>(high - path.begin());
    std::string changed(path);
    // The same flip that changes ASCII case, so 0xC4 becomes 0xE4, a pair that Latin-1 treats as
    // one letter. The high bit stays set.
    changed[i] = static_cast<char>(changed[i] ^ 0x20);
    FUZZ_CHECK(!same_name_ignoring_case(path, changed), "bytes 0x%02x and 0x%02x taken as one letter",
               static_cast<unsigned char>(path[i]), static_cast<unsigned char>(changed[i]));
    FUZZ_CHECK(!same_dos_path(path, changed), "bytes 0x%02x and 0x%02x taken as one letter in a path",
               static_cast<unsigned char>(path[i]), static_cast<unsigned char>(changed[i]));
  }

  // A letter is added, not a separator, because a trailing separator does not make another path.
  const std::string longer = std::string(path) + "a";
  FUZZ_CHECK(!same_dos_path(path, longer) && !same_dos_path(longer, path), "a longer path compares equal");
  FUZZ_CHECK(!same_name_ignoring_case(path, longer), "a longer name compares equal");
}

void check_pair(std::string_view a, std::string_view b) {
  const bool same_path = same_dos_path(a, b);
  FUZZ_CHECK(same_path == same_dos_path(b, a), "same_dos_path is not symmetric");
  const bool same_name = same_name_ignoring_case(a, b);
  FUZZ_CHECK(same_name == same_name_ignoring_case(b, a), "same_name_ignoring_case is not symmetric");
  bool want_name = a.size() == b.size();
  // Equal sizes are required before b is indexed. The letter test matters because '@' (0x40) and
  // '`' (0x60) also differ by just 0x20.
  for (std::size_t i = 0; want_name && i < a.size(); ++i)
    want_name = a[i] == b[i] || (is_ascii_letter(a[i]) && (a[i] ^ 0x20) == b[i]);
  FUZZ_CHECK(same_name == want_name, "same_name_ignoring_case says %d, the bytes say %d", same_name, want_name);
  // Holds in this direction only: "a/b" and "a\b" are the same path but different names.
  if (same_name) FUZZ_CHECK(same_path, "names equal ignoring case, yet different paths");

  dos_path pa, pb;
  if (!check_parse(a, &pa) || !check_parse(b, &pb)) return;
  // Two paths that parse are the same when they start at the same place and
  // their components match ignoring case.
  bool want = pa.absolute == pb.absolute && pa.components.size() == pb.components.size();
  // Trailing separators take no part, so "a" and "a\" must compare equal, while "\a" and "a"
  // differ in absolute.
  for (std::size_t i = 0; want && i < pa.components.size(); ++i)
    want = same_name_ignoring_case(pa.components[i], pb.components[i]);
  FUZZ_CHECK(same_path == want, "same_dos_path says %d, the components say %d", same_path, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view a = input.substr(0, nul);
  // Later NULs stay inside b. The npos case needs its own branch, as npos + 1 wraps to 0 and would
  // make b the whole input again.
  const std::string_view b = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  check_alone(a);
  check_alone(b);
  check_pair(a, b);
  return 0;
}
