// Scratch space: pieces carved one after another from one private block,
// starting over at the block's beginning when the next piece would reach its end.
#include "support/qspace.h"

#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/process.h"

static std::size_t block_size = 0;  // 0 until the first call obtains a block
static char* block_base = nullptr;
static char* block_next = nullptr;  // first byte not yet handed out in this cycle

constexpr std::size_t first_block_size = 4096;

// Makes the block at least n bytes. A first block is 4,096 bytes or n if
// larger; a later one is resized to exactly n, which may move it.
static void grow_block(std::size_t n) {
  if (block_size == 0) {
    block_size = n > first_block_size ? n : first_block_size;
    block_base = static_cast<char*>(std::malloc(block_size));
  } else {
    block_size = n;
    block_base = static_cast<char*>(std::realloc(block_base, n));
  }
  block_next = block_base;
  if (block_base == nullptr) {
    con_printf("qspace: out of memory.\n");
    dos_exit(1);
  }
}

char* qspace(std::size_t n) {
  if (n > block_size) grow_block(n);
  // A piece that would end exactly at the block's end also starts a new cycle.
  std::size_t left = block_size - static_cast<std::size_t>(block_next - block_base);
  if (n >= left) block_next = block_base;
  char* piece = block_next;
  block_next += n;
  return piece;
}

char* qspace_copy(const char* s) {
  std::size_t length = std::strlen(s);
  char* copy = qspace(length + 1);
  std::memcpy(copy, s, length + 1);
  return copy;
}

char* qspace_copy_extra(const char* s, std::size_t extra) {
  std::size_t length = std::strlen(s);
  char* copy = qspace(length + extra + 1);
  std::memcpy(copy, s, length + 1);
  return copy;
}
