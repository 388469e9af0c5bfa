// Directory listings: the whole directory is read into one block of names at
// open, so the walk can recurse between two reads without disturbing a search.
#include "tree/listing.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/error_code.h"
#include "platform/files.h"

struct dir_listing {
  long position;       // byte offset in names of the next name to hand out
  char* names;         // each name with its NUL, then one more NUL; right
                       // after the record itself unless the block is large
  find_record search;  // kept open until dir_close: the host works on the
                       // entries relative to the directory it searched
  // A record with its names behind it is on the listing stack (below); a
  // large block's record is on the heap (stacked_bytes 0).
  std::size_t stacked_bytes;
  dir_listing* under;  // the record below it in the same chunk, if any
  bool closed;         // closed while a listing above it was still open
};

constexpr std::size_t name_block_step = 128;
constexpr int not_enough_core = 12;

// Names are gathered here and then copied behind their record on the
// listing stack (below), so that a small directory costs no allocation of
// its own: a deep walk opens one listing per level. A block larger than
// this is handed over instead of copied, and a new one started, so no more
// than this is kept between listings.
constexpr std::size_t largest_copied_block = 4096;
static char* gathered = nullptr;
static std::size_t gathered_capacity = 0;

// One record for every listing; each read overwrites it.
static dir_entry shared_entry;

// Small listings are stacked in chunks: the walk closes them innermost first,
// so a level costs no allocation of its own, and a deep walk none per level.
// One closed out of turn waits, marked, until those above it are closed.
struct listing_chunk {
  listing_chunk* below;
  std::size_t size;  // bytes for records, after this header
  std::size_t used;
  dir_listing* top;  // the last record placed, or none
};
constexpr std::size_t listing_chunk_size = 16 * 1024;
static listing_chunk* chunk = nullptr;
static listing_chunk* spare_chunk = nullptr;  // the last one emptied, kept for the next

static dir_listing* stack_listing(std::size_t block);
static void unstack_listing(dir_listing* listing);

static dir_listing* give_up(find_record* record, int code);
static bool make_room(char** names, std::size_t* capacity, std::size_t needed);
static bool search_pattern(const char* path, std::string* pattern);
static bool add_search_suffix(std::string* pattern);
static dir_listing* search(const char* pattern);

dir_listing* dir_open(const char* path) {
  file_status status;
  if (dos_stat(path, &status) != 0 || !status_is_directory(status)) return nullptr;

  // One buffer for every pattern: deep trees have long ones.
  static std::string pattern;
  if (!search_pattern(path, &pattern)) {
    error_code = not_enough_core;
    return nullptr;
  }
  return search(pattern.c_str());
}

dir_listing* dir_open_normalized(const char* path, std::string& normalized) {
  file_status status;
  if (dos_stat(path, &status) != 0 || !status_is_directory(status)) return nullptr;

  const std::string::size_type own_length = normalized.size();
  if (!add_search_suffix(&normalized)) {
    normalized.resize(own_length);
    error_code = not_enough_core;
    return nullptr;
  }
  // The host takes what it needs from the pattern at find_first.
  dir_listing* listing = search(normalized.c_str());
  normalized.resize(own_length);
  return listing;
}

// Reads the directory the pattern searches into a new listing.
static dir_listing* search(const char* pattern) {
  if (gathered == nullptr) {
    gathered = static_cast<char*>(std::malloc(name_block_step));
    if (gathered == nullptr) {
      error_code = not_enough_core;
      return nullptr;
    }
    gathered_capacity = name_block_step;
  }
  find_record record{};
  std::size_t position = 0;

  int found = find_first(pattern, find_attributes, &record);
  while (found == 0) {
    const char* name = record.name;
    std::size_t len = std::strlen(name);
    // The 2 stands for the name's NUL and the end mark.
    if (position + len + 2 >= gathered_capacity && !make_room(&gathered, &gathered_capacity, position + len + 2))
      return give_up(&record, not_enough_core);
    std::memcpy(gathered + position, name, len + 1);
    position += len + 1;
    found = find_next(&record);
  }
  // An unreadable directory is not an empty one: the caller must hear of it.
  if (found < 0) return give_up(&record, error_code);

  gathered[position] = '\0';
  const std::size_t block = position + 1;
  dir_listing* listing = nullptr;
  if (block <= largest_copied_block) {
    listing = stack_listing(block);
    if (listing == nullptr) return give_up(&record, not_enough_core);
    listing->names = reinterpret_cast<char*>(listing + 1);
    std::memcpy(listing->names, gathered, block);
  } else {
    listing = static_cast<dir_listing*>(std::malloc(sizeof(dir_listing)));
    if (listing == nullptr) return give_up(&record, not_enough_core);
    listing->stacked_bytes = 0;
    // The block is held while the walk is below this directory: it keeps
    // only what the names take.
    char* names = gathered;
    if (block < gathered_capacity) {
      if (char* fitted = static_cast<char*>(std::realloc(names, block))) names = fitted;
    }
    listing->names = names;
    gathered = nullptr;
    gathered_capacity = 0;
  }
  listing->search = record;
  listing->position = 0;
  return listing;
}

dir_entry* dir_read(dir_listing* listing) {
  const char* name = listing->names + listing->position;
  if (*name == '\0') return nullptr;
  shared_entry.number = 0;
  shared_entry.name = name;
  listing->position += static_cast<long>(std::strlen(name) + 1);
  return &shared_entry;
}

void dir_close(dir_listing* listing) {
  find_close(&listing->search);
  if (listing->stacked_bytes != 0) return unstack_listing(listing);
  std::free(listing->names);
  std::free(listing);
}

// A record with room for block bytes of names behind it, on top of the stack.
static dir_listing* stack_listing(std::size_t block) {
  const std::size_t bytes =
      (sizeof(dir_listing) + block + alignof(dir_listing) - 1) / alignof(dir_listing) * alignof(dir_listing);
  if (chunk == nullptr || chunk->size - chunk->used < bytes) {
    listing_chunk* fresh = nullptr;
    if (spare_chunk != nullptr && spare_chunk->size >= bytes) {
      fresh = spare_chunk;
      spare_chunk = nullptr;
    } else {
      const std::size_t size = std::max(listing_chunk_size, bytes);
      fresh = static_cast<listing_chunk*>(std::malloc(sizeof(listing_chunk) + size));
      if (fresh == nullptr) return nullptr;
      fresh->size = size;
    }
    fresh->below = chunk;
    fresh->used = 0;
    fresh->top = nullptr;
    chunk = fresh;
  }
  auto* listing = reinterpret_cast<dir_listing*>(reinterpret_cast<char*>(chunk + 1) + chunk->used);
  chunk->used += bytes;
  listing->stacked_bytes = bytes;
  listing->under = chunk->top;
  listing->closed = false;
  chunk->top = listing;
  return listing;
}

// Takes a closed record off the stack, with every record below it that was
// closed out of turn; a chunk emptied goes (one is kept for the next).
static void unstack_listing(dir_listing* listing) {
  listing->closed = true;
  while (chunk != nullptr && chunk->top != nullptr && chunk->top->closed) {
    chunk->used -= chunk->top->stacked_bytes;
    chunk->top = chunk->top->under;
    if (chunk->top != nullptr || chunk->below == nullptr) continue;
    listing_chunk* emptied = chunk;
    chunk = emptied->below;
    std::free(spare_chunk);
    spare_chunk = emptied;
  }
}

void dir_rewind(dir_listing* listing) { listing->position = 0; }

long dir_tell(dir_listing* listing) { return listing->position; }

void dir_seek(dir_listing* listing, long position) { listing->position = position; }

// What each byte becomes in a search pattern.
static constexpr auto pattern_byte = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<char>(c - 'A' + 'a');
  table['/'] = '\\';
  return table;
}();

// The same rewrite of 16 bytes at once, for the long paths of deep trees:
// every byte A-Z gets bit 0x20, every "/" becomes "\\".
using pattern_block = unsigned char __attribute__((vector_size(16)));

void normalize_pattern(char* text) {
  const std::size_t length = std::strlen(text);
  std::size_t i = 0;
  for (; i + sizeof(pattern_block) <= length; i += sizeof(pattern_block)) {
    pattern_block x;
    std::memcpy(&x, text + i, sizeof x);
    const auto upper = reinterpret_cast<pattern_block>((x - 'A') < 26);  // all ones where A-Z
    x |= upper & 0x20;
    const auto slash = reinterpret_cast<pattern_block>(x == '/');
    x ^= slash & ('/' ^ '\\');
    std::memcpy(text + i, &x, sizeof x);
  }
  for (; i < length; ++i) text[i] = pattern_byte[static_cast<unsigned char>(text[i])];
}

// Ends a dir_open that cannot finish once its search has started: the search
// is closed, and code is left for the caller's report. The gathering block
// stays for the next listing.
static dir_listing* give_up(find_record* record, int code) {
  find_close(record);
  error_code = code;
  return nullptr;
}

// Doubles the capacity (so it stays a multiple of the step) until needed
// fits with room to spare; doubling keeps a huge directory linear to read.
static bool make_room(char** names, std::size_t* capacity, std::size_t needed) {
  std::size_t wanted = *capacity;
  while (needed >= wanted) {
    if (wanted > SIZE_MAX / 2) return false;
    wanted *= 2;
  }
  auto* grown = static_cast<char*>(std::realloc(*names, wanted));
  if (grown == nullptr) return false;
  *names = grown;
  *capacity = wanted;
  return true;
}

// The directory's path as a search pattern: 'C:\WORK' gives 'c:\work\*.*'.
// False when there is no memory for it.
static bool search_pattern(const char* path, std::string* pattern) {
  try {
    pattern->assign(path);
  } catch (const std::bad_alloc&) {
    return false;
  }
  normalize_pattern(pattern->data());
  return add_search_suffix(pattern);
}

// Turns a rewritten path into its pattern. Tested after the rewrite, so a
// trailing "/" is not doubled either.
static bool add_search_suffix(std::string* pattern) {
  try {
    if (pattern->empty() || pattern->back() != '\\') *pattern += '\\';
    *pattern += "*.*";
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
