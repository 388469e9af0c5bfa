// Inside the platform layer only: reading a whole directory, ordering its
// names (in the order platform/search_core gives), and finding an entry in
// what was read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/search_core.h"

struct search_entry {
  // 16 bytes an entry: a directory of a million entries is listed in tens of MB.
  ino_t ino;
  std::uint32_t name;        // offset in dir_contents::names
  unsigned char type;        // the host's d_type, DT_UNKNOWN where it gives none
};

// A listing's entries, or its names (each with its NUL). A small
// directory's (".", ".." and a name or two) fit in place, so that reading it
// takes no allocation at all: a deep walk holds a listing per level. More
// go to the heap, doubling. Elements are moved as bytes.
template <class T, std::size_t in_place_capacity>
class in_place_array {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  in_place_array() = default;
  in_place_array(in_place_array&& other) noexcept { take(other); }
  in_place_array& operator=(in_place_array&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  in_place_array(const in_place_array&) = delete;
  in_place_array& operator=(const in_place_array&) = delete;
  ~in_place_array() { release(); }

  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  // Room for n elements in all; throws std::bad_alloc.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    auto* grown = static_cast<T*>(std::malloc(n * sizeof(T)));
    if (!grown) throw std::bad_alloc();
    std::memcpy(grown, data_, size_ * sizeof(T));
    if (data_ != in_place_) std::free(data_);
    data_ = grown;
    capacity_ = n;
  }
  // Throws std::bad_alloc, leaving the array as it was.
  void push_back(const T& e) {
    if (size_ == capacity_) reserve(2 * capacity_);
    data_[size_++] = e;
  }
  // Appends n elements; throws std::bad_alloc, leaving the array as it was.
  void append(const T* items, std::size_t n) {
    if (capacity_ - size_ < n) reserve(std::max(size_ + n, 2 * capacity_));
    std::memcpy(data_ + size_, items, n * sizeof(T));
    size_ += n;
  }

 private:
  void take(in_place_array& other) noexcept {
    size_ = std::exchange(other.size_, 0);
    if (other.data_ != other.in_place_) {
      data_ = std::exchange(other.data_, other.in_place_);
      capacity_ = std::exchange(other.capacity_, in_place_capacity);
    } else {
      std::memcpy(in_place_, other.in_place_, size_ * sizeof(T));
    }
  }
  void release() noexcept {
    if (data_ != in_place_) std::free(data_);
    data_ = in_place_;
    size_ = 0;
    capacity_ = in_place_capacity;
  }

  T* data_ = in_place_;  // in_place_, or a block of the heap
  std::size_t size_ = 0;
  std::size_t capacity_ = in_place_capacity;
  T in_place_[in_place_capacity];
};

using entry_array = in_place_array<search_entry, 4>;
using name_block = in_place_array<char, 40>;  // one allocation for a small directory, not two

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
