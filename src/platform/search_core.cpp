// The DOS side of directory search and lookup, shared by both hosts.
#include "platform/search_core.h"

#include <cstring>
#include <new>

#include "platform/error_code.h"
#include "platform/dos_path.h"

namespace {

std::string typed_spelling;
bool have_typed = false;

struct {
  std::uint64_t serial = 0;
  std::string name;
  bool known = false;
} last_dir;

}  // namespace

int search_directory_of(std::string_view pattern, std::string_view* dir) {
  // A loop of its own: find_last_of asks the library about each byte, and
  // every listing of a walk comes here.
  std::size_t cut = pattern.size();
  while (cut > 0 && !is_dos_separator(pattern[cut - 1])) --cut;
  cut = cut == 0 ? std::string_view::npos : cut - 1;
  const std::string_view wanted = cut == std::string_view::npos ? pattern : pattern.substr(cut + 1);
  if (wanted != "*.*" && wanted != "*") return dos_code::no_such_file;
  *dir = cut == std::string_view::npos ? std::string_view(".") : pattern.substr(0, cut + 1);
  return 0;
}

namespace {

// NAME of 'KEY\NAME', once KEY and the separator are known to be there.
int name_after_key(std::string_view rest, std::string_view* name) {
  if (rest.empty() || rest == "." || rest == "..") return 0;
  if (is_unspellable_name(rest)) {
    error_code = dos_code::no_such_file;
    return -1;
  }
  *name = rest;
  return 1;
}

}  // namespace

int name_in_search(std::string_view path, std::string_view key, std::string_view* name) {
  const std::size_t k = key.size();
  if (path.size() <= k + 1 || path[k] != '\\' || path.compare(0, k, key) != 0) return 0;
  return name_after_key(path.substr(k + 1), name);
}

int name_in_search(const char* path, std::string_view key, std::string_view* name) {
  const std::size_t k = key.size();
  // A key holds no NUL, so strncmp stops short only where path does: then
  // they differ there.
  if (std::strncmp(path, key.data(), k) != 0) return 0;
  return name_past_key(path, k, name);
}

int name_past_key(const char* path, std::size_t key_length, std::string_view* name) {
  if (path[key_length] != '\\') return 0;
  // One pass over NAME finds both its end and any byte no DOS path spells.
  const char* rest = path + key_length + 1;
  const std::size_t length = std::strcspn(rest, "\\/?*");
  if (rest[length] != '\0') {
    error_code = dos_code::no_such_file;
    return -1;
  }
  const std::string_view found(rest, length);
  if (found.empty() || found == "." || found == "..") return 0;
  *name = found;
  return 1;
}

bool is_rewritten_form(std::string_view path, std::string_view typed) {
  // The driver's rewrite keeps every byte in its place: the lengths match.
  if (path.size() != typed.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (folded_dos_byte(path[i]) != folded_dos_byte(typed[i])) return false;
  return true;
}

void typed_spelling_note(const char* typed) noexcept {
  have_typed = false;
  if (!typed) return;
  try {
    typed_spelling.assign(typed);
    have_typed = true;
  } catch (const std::bad_alloc&) {
    // Looked up as it stands, the path still names what the user meant on a
    // case-blind tree.
  }
}

const std::string* typed_spelling_of(std::string_view path) {
  return have_typed && is_rewritten_form(path, typed_spelling) ? &typed_spelling : nullptr;
}

void typed_spelling_forget() {
  typed_spelling.clear();
  typed_spelling.shrink_to_fit();
  have_typed = false;
}

void last_dir_note(std::uint64_t serial, std::string_view name) noexcept {
  // A directory's listing takes its status again right after the walk did.
  if (last_dir.known && last_dir.serial == serial && last_dir.name == name) return;
  last_dir.known = false;
  try {
    last_dir.name.assign(name);
    last_dir.serial = serial;
    last_dir.known = true;
  } catch (const std::bad_alloc&) {
    // The pattern is then looked up as it stands.
  }
}

const std::string* last_dir_meant(std::string_view dir, const search_key& innermost, bool* in_search) {
  *in_search = false;
  if (!last_dir.known || last_dir.name.empty()) return nullptr;
  if (last_dir.serial == 0) return innermost.serial == 0 && same_dos_path(dir, last_dir.name) ? &last_dir.name : nullptr;
  if (innermost.serial != last_dir.serial) return nullptr;
  // 'KEY\NAME': the pattern's copy of KEY is compared with the key folded the
  // same way, so that a deep walk does not compare the whole path case-blind
  // at every level.
  const std::size_t k = innermost.folded_key.size();
  if (dir.size() <= k || !is_dos_separator(dir[k])) return nullptr;
  // The walk's patterns spell the name as it was noted (or folded), then one separator.
  const std::string_view name = dir.substr(k + 1);
  const bool as_noted = name.size() == last_dir.name.size() + 1 && is_dos_separator(name.back()) &&
                        name.compare(0, last_dir.name.size(), last_dir.name) == 0;
  if (!as_noted && !same_dos_path(name, last_dir.name)) return nullptr;
  // A pattern from a listing is folded already; any other is compared the long way.
  if (!innermost.pattern_begins_with_key && dir.compare(0, k, innermost.folded_key) != 0 &&
      !same_dos_path(dir.substr(0, k), innermost.key))
    return nullptr;
  *in_search = true;
  return &last_dir.name;
}

void last_dir_forget() {
  last_dir.known = false;
  last_dir.serial = 0;
  last_dir.name.clear();
  last_dir.name.shrink_to_fit();
}
