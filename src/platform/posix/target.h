// Inside the platform layer only: where a DOS path leads on the host, as the
// lookup finds it and the planner and the services work on it.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

struct host_search;
using held_dir = host_search;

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

// Which entry a path names, cheap to keep and compare however deep the walk:
// inside a walk the held directory (by serial) and the name in it; outside a
// walk the path itself.
struct entry_ref {
  std::uint64_t dir_serial = 0;  // 0: not inside a walk
  std::string text;
  bool operator==(const entry_ref&) const = default;
};
