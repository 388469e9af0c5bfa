// Inside the platform layer only: where a DOS path leads on the host.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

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
  ~target();
};

// Which entry a path names, cheap to keep and compare however deep the walk:
// inside a walk the held directory (by serial) and the name in it; outside a
// walk the path itself.
struct entry_ref {
  std::uint64_t dir_serial = 0;  // 0: not inside a walk
  std::string text;
  bool operator==(const entry_ref&) const = default;
};

// The ref of path, which resolved to t.
void ref_of(const char* path, const target& t, entry_ref* out);

// Resolves a DOS path. Inside a walk, 'DIRECTORY\NAME' for the innermost held
// directory is NAME relative to its handle, exactly as the host spells it.
// Any other path is looked up component by component: the spelling typed for
// it (or the path itself) exactly, then the first name in bytewise order that
// equals it without regard to ASCII case (the typed spelling is kept by the
// search core, platform/search_core.h); a typed spelling that names an entry
// exactly or holds a "/" is read as a host path. The host's root fails with
// code 13. 0, or -1 with error_code.
int resolve(const char* path, target* t);

// Fills t->status if it is not there yet (without following a link).
int status_of(target* t);

// Whether st is the host's root directory (by device and inode): it is never
// an operand, nor searched.
bool is_host_root(const struct stat& st);

void lookup_reset();
