// Inside the platform layer only: the DOS side of directory search and lookup,
// one implementation under both hosts' file services. What a search pattern
// asks for, the order entries come in, which paths name an entry of the
// innermost search, the spelling the user typed, and which directory a
// lower-cased search pattern means. Text work only, no system calls; the
// hosts keep the handles.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.h"
#include "platform/files.h"

// ------------------------------------------------------------ search patterns

// The directory a search pattern searches: "DIR\*.*" or "DIR\*" give "DIR\"
// (the separator kept: it must be a directory), "*.*" and "*" the current
// directory ".". 0, or code 2 for any other pattern: only whole-directory
// searches are made.
int search_directory_of(std::string_view pattern, std::string_view* dir);

// ---------------------------------------------------------- order of entries

// 0 for ".", 1 for "..", 2 for every other name.
constexpr int dot_rank(const char* name) {
  if (name[0] == '.' && name[1] == '\0') return 0;
  if (name[0] == '.' && name[1] == '.' && name[2] == '\0') return 1;
  return 2;
}

// Whether a search gives name a before name b: "." and ".." first, then the
// host names in bytewise order, bytes unsigned (for UTF-8, code point order),
// so that every run on the same tree goes the same way on either host.
// Inline: sorting a large directory calls it some twenty times an entry.
inline bool listed_before(const char* a, const char* b) {
  const auto first_a = static_cast<unsigned char>(a[0]);
  const auto first_b = static_cast<unsigned char>(b[0]);
  // Only a leading dot may make "." or ".."; past that, bytes alone decide.
  if (first_a != '.' && first_b != '.') {
    if (first_a != first_b || first_a == '\0') return first_a < first_b;
    // Names that share a first byte mostly part within a few more, which a
    // plain loop finds sooner than a call to strcmp.
    constexpr std::size_t short_prefix = 16;
    for (std::size_t i = 1; i < short_prefix; ++i) {
      const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
      if (ca != cb || ca == '\0') return ca < cb;
    }
    return std::strcmp(a + short_prefix, b + short_prefix) < 0;
  }
  const int ra = dot_rank(a), rb = dot_rank(b);
  if (ra != rb) return ra < rb;
  return std::strcmp(a, b) < 0;  // strcmp compares bytes as unsigned char
}

// Whether name a comes before name b in unsigned bytewise order, for names
// that lie in one block of memory, each with its NUL, all ending by end:
// eight bytes are compared at a time wherever both names have eight bytes of
// the block left, which sorting a directory's names, nearly all of them
// sharing a long beginning, does mostly.
inline bool bytewise_before_in_block(const char* a, const char* b, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    while (end - a >= 8 && end - b >= 8) {
      std::uint64_t wa, wb;
      std::memcpy(&wa, a, 8);
      std::memcpy(&wb, b, 8);
      // The lowest byte where they differ or a ends (the zero test is exact
      // for the lowest zero byte; past it the bytes are another name's).
      const std::uint64_t stop = (wa ^ wb) | ((wa - ones) & ~wa & highs);
      if (stop != 0) {
        const int shift = std::countr_zero(stop) & ~7;
        return static_cast<unsigned char>(wa >> shift) < static_cast<unsigned char>(wb >> shift);
      }
      a += 8;
      b += 8;
    }
  }
  return std::strcmp(a, b) < 0;  // strcmp compares bytes as unsigned char
}

// listed_before for names that lie in one block of memory (as above).
inline bool listed_before_in_block(const char* a, const char* b, const char* end) {
  if (a[0] == '.' || b[0] == '.') return listed_before(a, b);
  return bytewise_before_in_block(a, b, end);
}

// A name's first eight bytes as one number, the first byte highest and a
// shorter name's missing bytes 0; "." and ".." are 0 and 1, which no other
// name's can be. Names whose keys differ are listed in their keys' order;
// names whose keys are equal share their first eight bytes, and the bytes
// past those decide. Sorting a large directory by these compares numbers
// that lie side by side, not names all over its block.
constexpr std::uint64_t listing_key(const char* name) {
  if (const int rank = dot_rank(name); rank < 2) return static_cast<std::uint64_t>(rank);
  std::uint64_t key = 0;
  int i = 0;
  for (; i < 8 && name[i] != '\0'; ++i) key = key << 8 | static_cast<unsigned char>(name[i]);
  return key << (8 * (8 - i));
}

// Whether a comes before b, given that their listing keys are equal: both
// are then the same name, or share eight bytes and part past them.
inline bool listed_before_past_key(std::uint64_t key, const char* a, const char* b, const char* end) {
  if (key < 2 || (key & 0xFF) == 0) return false;  // the same name
  return bytewise_before_in_block(a + 8, b + 8, end);
}

// The end of a search (or a record with none): no name, find_no_more, and
// error_code 2 as DOS leaves it.
inline int no_more_entries(find_record* record) {
  record->name = nullptr;
  error_code = dos_code::no_such_file;  // DOS "no more files"
  return find_no_more;
}

// find_next over a search's names in their order: the name at *next (then
// one further on), or the end once all count are out.
template <typename NameAt>
int hand_out_next(find_record* record, std::size_t* next, std::size_t count, NameAt name_at) {
  if (*next >= count) return no_more_entries(record);
  record->name = name_at((*next)++);
  return 0;
}

// The bookkeeping of find_close over the searches open, innermost last:
// searches end innermost first, and one that ends ends those opened inside
// it with it (pop_innermost ends the innermost one). False, and nothing
// ended, when s is not open.
template <typename Search, typename PopInnermost>
bool close_searches_through(const std::vector<std::unique_ptr<Search>>& open, const Search* s,
                            PopInnermost pop_innermost) {
  // Looked for from the inside: the search ending is nearly always the innermost.
  if (std::none_of(open.rbegin(), open.rend(), [s](const auto& o) { return o.get() == s; })) return false;
  while (open.back().get() != s) pop_innermost();
  pop_innermost();
  return true;
}

// ----------------------------------------------- paths inside the innermost search

// A name that no DOS path can spell: the walk never looks it up.
// One pass over the name: it is asked about every entry of every directory.
constexpr bool is_unspellable_name(std::string_view name) {
  for (const char c : name)
    if (c == '\\' || c == '/' || c == '?' || c == '*') return true;
  return false;
}
// The same for a name as a C string, in one library pass that also finds its end.
inline bool is_unspellable_name(const char* name) { return name[std::strcspn(name, "\\/?*")] != '\0'; }

// Whether path is 'KEY\NAME' for the search whose key is key, as the walk
// builds the paths of the entries it found: 1 with *name set, 0 if it is not
// (NAME empty, "." or ".." included), -1 with error_code 2 for a NAME no DOS
// path can spell, which is then never looked up anywhere else.
int name_in_search(std::string_view path, std::string_view key, std::string_view* name);
// The same for a path given as a C string: one pass over KEY, which in a deep
// walk is nearly all of the path, and the length is taken of NAME alone.
int name_in_search(const char* path, std::string_view key, std::string_view* name);
// The same for a path whose first key_length bytes are known to be KEY (the
// walk declared how it spells its paths): only what follows is read.
int name_past_key(const char* path, std::size_t key_length, std::string_view* name);

// ------------------------------------------------------------ typed spelling

// Whether path is what the driver makes of the spelling typed: the same bytes
// but for ASCII letters upper-cased and "/" turned into "\" (a names-file word
// is given unchanged, which is the same bytes).
bool is_rewritten_form(std::string_view path, std::string_view typed);

// Keeps the spelling typed for the next path (none for nullptr). Without
// memory for it none is kept, and paths are looked up as they stand.
void typed_spelling_note(const char* typed) noexcept;

// The spelling typed, when path is its rewritten form; otherwise none.
const std::string* typed_spelling_of(std::string_view path);

void typed_spelling_forget();

// ------------------------------------------------------------ last directory

// The innermost open search, as the last-directory memory compares it.
struct search_key {
  std::uint64_t serial = 0;     // names the search for the run; 0: no search is open
  std::string_view key;         // its DOS path, as the walk spells its entries' paths
  std::string_view folded_key;  // the same with each byte as folded_dos_byte gives it
  // The pattern is known to begin with folded_key (the walk declared how it
  // spells its paths there): that part is not compared.
  bool pattern_begins_with_key = false;
};

// dos_stat found a directory: named name in the search with that serial, or,
// for serial 0, by the path name outside any search. Without memory for it,
// nothing is remembered and a later pattern is taken as it stands.
void last_dir_note(std::uint64_t serial, std::string_view name) noexcept;

// Whether dir, the directory part of a search pattern (which the listing
// lower-cases and whose "/" it turns into "\"), names the directory dos_stat
// found last. If so, its name as dos_stat had it: inside the innermost search
// (*in_search set) when it was found there and dir is 'KEY\NAME' for that
// search's key; otherwise the path it was found by, when no search is open.
// None otherwise.
const std::string* last_dir_meant(std::string_view dir, const search_key& innermost, bool* in_search);

void last_dir_forget();
