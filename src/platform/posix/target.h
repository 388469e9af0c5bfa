// Inside the platform layer only: where a DOS path leads on the host, as the
// lookup finds it and the planner and the services work on it.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

struct held_dir;

// An entry named relative to a directory handle.
struct target {
  int dirfd = AT_FDCWD;
  const char* name = nullptr;
  held_dir* dir = nullptr;       // the held directory holding the entry, if any
  int owned_fd = -1;             // a directory opened just for this lookup
  std::string host;              // storage for name
  bool must_be_directory = false;  // the path ended in a separator
  bool have_status = false;
  struct stat status {};

  target() = default;
  target(const target&) = delete;
  target& operator=(const target&) = delete;
  ~target() {
    if (owned_fd >= 0) ::close(owned_fd);
  }
};

// The text of an entry_ref. Every service call makes one, and inside a walk
// it is a single name: names that fit are kept in place, so that a call
// costs no allocation; a longer name or a whole path goes to the heap
// (which may throw std::bad_alloc, as a std::string would).
class entry_text {
 public:
  entry_text() { in_place_[0] = '\0'; }
  entry_text(const entry_text& other) { assign(other.view()); }
  entry_text& operator=(const entry_text& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  entry_text& operator=(std::string_view text) {
    assign(text);
    return *this;
  }

  void assign(std::string_view text) {
    if (text.size() <= in_place_capacity) {
      text.copy(in_place_, text.size());
      in_place_[text.size()] = '\0';
      size_ = text.size();
      on_heap_ = false;
    } else {
      heap_.assign(text);
      size_ = text.size();
      on_heap_ = true;
    }
  }

  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }
  const char* data() const { return on_heap_ ? heap_.data() : in_place_; }
  const char* c_str() const { return data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  bool operator==(const entry_text& other) const { return view() == other.view(); }
  bool operator==(std::string_view text) const { return view() == text; }

 private:
  static constexpr std::size_t in_place_capacity = 47;
  std::size_t size_ = 0;
  bool on_heap_ = false;
  char in_place_[in_place_capacity + 1];  // bytes past size_ are never read
  std::string heap_;  // keeps its block for the next long text
};

// Which entry a path names, cheap to keep and compare however deep the walk:
// inside a walk the held directory (by serial) and the name in it; outside a
// walk the path itself.
struct entry_ref {
  std::uint64_t dir_serial = 0;  // 0: not inside a walk
  entry_text text;
  bool operator==(const entry_ref&) const = default;
};
