// The word splitter: cuts a names-file line into words, on a private copy so
// that the caller can reuse its line buffer while the words are visited.
#include "cmd/words.h"

#include <cstdlib>
#include <cstring>

// Grows as needed and is never released; holds the words of the latest call.
static char* word_block = nullptr;
static std::size_t word_capacity = 0;

static bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int split_words(const char* line, char** table, int max) {
  std::size_t length = std::strlen(line);
  if (word_capacity < length + 2) {
    // A failed realloc leaves the old block behind and no block: the next
    // longer line starts afresh with malloc.
    word_capacity = length + 16;
    word_block = static_cast<char*>(word_block ? std::realloc(word_block, word_capacity)
                                               : std::malloc(word_capacity));
  }
  if (word_block == nullptr) return 0;

  int count = 0;
  bool new_word = true;
  char* write = word_block;
  char* last_visible = word_block;
  for (const char* p = line; *p != '\0'; ++p) {
    char c = *p;
    // Once every slot has a word, white space no longer separates: the last
    // word runs to the end of the line.
    if (count < max && is_white(c)) {
      *write = '\0';
      new_word = true;
      continue;
    }
    if (new_word) {
      ++write;  // past the previous word's NUL, or the block's first byte
      table[count++] = write;
    }
    *write++ = c;
    if (!is_white(c)) last_visible = write;
    new_word = false;
  }
  *last_visible = '\0';
  return count;
}
