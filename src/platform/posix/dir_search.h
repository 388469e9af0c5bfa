// Inside the platform layer only: reading a whole directory, ordering its
// names (in the order platform/search_core gives), and finding an entry in
// what was read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/search_core.h"

struct search_entry {
  // 16 bytes an entry: a directory of a million entries is listed in tens of MB.
  ino_t ino;
  std::uint32_t name;        // offset in dir_contents::names
  unsigned char type;        // the host's d_type, DT_UNKNOWN where it gives none
};

// A listing's entries. A small directory's (".", ".." and a name or two) fit
// in place, like its names, so that reading it takes no allocation at all: a
// deep walk holds a listing per level. More go to the heap, doubling.
class entry_array {
 public:
  entry_array() = default;
  entry_array(entry_array&& other) noexcept { take(other); }
  entry_array& operator=(entry_array&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  entry_array(const entry_array&) = delete;
  entry_array& operator=(const entry_array&) = delete;
  ~entry_array() { release(); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  search_entry& operator[](std::size_t i) { return data_[i]; }
  const search_entry& operator[](std::size_t i) const { return data_[i]; }
  search_entry* begin() { return data_; }
  search_entry* end() { return data_ + size_; }
  const search_entry* begin() const { return data_; }
  const search_entry* end() const { return data_ + size_; }
  // Room for n entries in all; throws std::bad_alloc.
  void reserve(std::size_t n);
  // Throws std::bad_alloc, leaving the array as it was.
  void push_back(const search_entry& e) {
    if (size_ == capacity_) reserve(2 * capacity_);
    data_[size_++] = e;
  }

 private:
  static constexpr std::size_t in_place_capacity = 4;
  void take(entry_array& other) noexcept;
  void release() noexcept;

  search_entry* data_ = in_place_;  // in_place_, or a block of the heap
  std::size_t size_ = 0;
  std::size_t capacity_ = in_place_capacity;
  search_entry in_place_[in_place_capacity];
};

// A listing's names, each with its NUL. A small directory's fit in place, so
// that it costs one allocation (its entries), not two: a deep walk holds a
// listing per level. A larger block is on the heap and grows by doubling.
class name_block {
 public:
  name_block() = default;
  name_block(name_block&& other) noexcept { take(other); }
  name_block& operator=(name_block&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  name_block(const name_block&) = delete;
  name_block& operator=(const name_block&) = delete;
  ~name_block() { release(); }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Room for n bytes in all; throws std::bad_alloc.
  void reserve(std::size_t n);
  // Appends bytes; throws std::bad_alloc, leaving the block as it was.
  void append(const char* bytes, std::size_t n) {
    if (capacity_ - size_ < n) reserve(std::max(size_ + n, 2 * capacity_));
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }

 private:
  static constexpr std::size_t in_place_capacity = 40;
  void take(name_block& other) noexcept;
  void release() noexcept;

  char* data_ = in_place_;  // in_place_, or a block of the heap
  std::size_t size_ = 0;
  std::size_t capacity_ = in_place_capacity;
  char in_place_[in_place_capacity];
};

struct dir_contents {
  name_block names;
  entry_array entries;  // "." and ".." first, then bytewise order
  std::size_t sorted_from = 0;        // entries[sorted_from..] are in bytewise order
  std::size_t visited = 0;            // the entry the walk is expected to ask about next

  const char* name_of(std::size_t i) const { return names.data() + entries[i].name; }
  // The index of the entry named name, or npos.
  std::size_t find(const char* name);
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

// Reads the whole directory open on fd into out. 0, or -1 with error_code
// (12 when there is no memory for it).
int read_directory(int fd, dir_contents* out);

// The same from any thread: error_code is left alone. 0, or -1.
int read_directory_quietly(int fd, dir_contents* out);

// Where a listing gives no types, how many entries are typed at a time
// before their files go: the status just taken keeps a remote file system's
// lookup of each name fresh for its removal. (Each file its own copy: the
// eager build defines it smaller, and the tests include this without that.)
#ifdef KAVRIN_EAGER_WORKERS
constexpr std::size_t typed_slice = 4;  // small trees reach every path
#else
constexpr std::size_t typed_slice = 128;
#endif

// Calls fn(context, name, d_type, inode) for each entry the host returns.
// 0, or -1 with error_code.
using host_entry_fn = void (*)(void* context, const char* name, unsigned char type, ino_t ino);
int for_each_host_entry(int fd, host_entry_fn fn, void* context);

// The first name, in bytewise order, of the directory open on fd that equals
// component without regard to ASCII case. 0, or -1 with error_code (2: none).
int first_name_ignoring_case(int fd, std::string_view component, std::string* out);

// The calling thread reads with a smaller buffer (more host calls for a large
// directory, less memory): for threads that read besides the walk.
void dir_search_small_buffer();

// Frees the calling thread's read buffer (tests check that nothing is left
// behind); another thread's goes when it ends.
void dir_search_reset();
