// The held directories: opened without following a link, each relative to
// the one outside it, kept until the walk is done with them. When handles run
// short the outer ones are closed and reopened later, from the directory
// inside them through ".." or from the one outside them by name, each time
// checked to be the same directory by device and inode.
#include "platform/posix/held_dirs.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/dos_path.h"
#include "platform/error_code.h"
#include "platform/host_errors.h"
#include "platform/posix/host_facts.h"
#include "platform/posix/safety_checks.h"

namespace {

constexpr int open_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::unique_ptr<held_dir>> held;
std::string key;         // DOS path of the innermost level; each level's is a prefix
std::string folded_key;  // the same, folded as a search pattern arrives
std::size_t open_count = 0;
std::size_t budget = 64;
// Levels below this index have all been shed or cannot be: shedding starts
// here, so a deep walk does not scan its closed outer levels again and again.
std::size_t shed_from = 1;
bool (*release_spare)(int keep_fd) = nullptr;

// Changes held for a handle are made before it goes.
void put_back(held_dir* d) {
  if (d->opened_up) fchmod(d->fd, d->original_mode);
  d->opened_up = false;
}

void close_level(held_dir* d) {
  put_back(d);
  ::close(d->fd);
  d->fd = -1;
  --open_count;
}

// Closes the outermost open level that can be reopened by name: never the
// innermost one, nor one that is not nested (nothing to reopen it from), nor
// the one whose handle is about to be used (keep_fd).
bool shed_one(int keep_fd) {
  bool none_before = true;  // no level passed so far could be shed later without a reopen
  for (std::size_t i = std::max<std::size_t>(shed_from, 1); i + 1 < held.size(); ++i) {
    held_dir* d = held[i].get();
    const bool can_shed = d->fd >= 0 && d->nested;
    if (can_shed && d->fd != keep_fd) {
      close_level(d);
      if (none_before) shed_from = i + 1;
      return true;
    }
    if (can_shed) none_before = false;
    else if (none_before) shed_from = i + 1;
  }
  return false;
}

int open_no_follow(int dirfd, const char* name) {
  if (open_count + 1 >= budget) shed_one(dirfd);
  for (;;) {
    const int fd = openat(dirfd, name, open_dir_flags);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
    const int refused = errno;
    if (!held_free_a_handle(dirfd)) {
      errno = refused;
      return fd;
    }
  }
}

bool same_directory(int fd, const held_dir* d) {
  struct stat st;
  return fstat(fd, &st) == 0 && is_same_directory(st, d->dev, d->ino);
}

void reopen(std::size_t i);

// Reopens level i from the level outside it, by its name there.
bool reopen_from_outside(std::size_t i) {
  held_dir* d = held[i].get();
  if (i == 0 || !d->nested) return false;
  held_dir* outer = held[i - 1].get();
  if (outer->fd < 0 && !outer->lost) reopen(i - 1);
  if (outer->fd < 0) return false;
  int fd;
  try {
    fd = open_no_follow(outer->fd, std::string(held_name_in(outer, d)).c_str());
  } catch (const std::bad_alloc&) {
    return false;  // as if not found: only its own remaining entries fail
  }
  if (fd < 0) return false;
  if (!same_directory(fd, d)) {
    ::close(fd);
    return false;
  }
  d->fd = fd;
  ++open_count;
  shed_from = std::min(shed_from, i);
  return true;
}

// Reopens level i, which was closed to spare handles. The cheap way first:
// ".." of the level inside it. If that is not the same directory (the level
// inside was moved), from the level outside it. A directory that is not found
// either way was itself moved: only its own remaining entries fail.
void reopen(std::size_t i) {
  held_dir* d = held[i].get();
  if (i + 1 < held.size() && held[i + 1]->fd >= 0) {
    const int fd = open_no_follow(held[i + 1]->fd, "..");
    if (fd >= 0 && same_directory(fd, d)) {
      d->fd = fd;
      ++open_count;
      shed_from = std::min(shed_from, i);
      return;
    }
    if (fd >= 0) ::close(fd);
  }
  if (!reopen_from_outside(i)) d->lost = true;
}

// The entry that level i is: its name in the level outside it, or its path.
void self_of(const held_dir* d, std::size_t i, entry_ref* self) {
  self->dir_serial = d->nested && i > 0 ? held[i - 1]->serial : 0;
  if (d->nested && i > 0) self->text = held_name_in(held[i - 1].get(), d);
  else self->text = key;
}

// Ends the innermost search. With kept_fd its handle is handed over, not
// closed (the entry it is named by in *self), and no longer counts as held.
void pop_one(int* kept_fd = nullptr, entry_ref* self = nullptr, mode_t* known_mode = nullptr) {
  held_dir* d = held.back().get();
  const std::size_t i = held.size() - 1;
  if (known_mode) {
    // Opened up for a removal, it gets its own permissions back just below.
    *known_mode = d->pinned || d->fd < 0 ? 0 : d->opened_up ? (d->mode & S_IFMT) | d->original_mode : d->mode;
  }
  if (i > 0 && held[i - 1]->fd < 0 && !held[i - 1]->lost) reopen(i - 1);
  bool keep = kept_fd != nullptr;
  if (keep) {
    *kept_fd = -1;
    try {
      self_of(d, i, self);
    } catch (const std::bad_alloc&) {
      keep = false;  // then it is simply closed
    }
  }
  if (d->fd >= 0) {
    put_back(d);
    if (keep) {
      *kept_fd = d->fd;
      d->fd = -1;
      --open_count;
    } else {
      close_level(d);
    }
  }
  if (d->nested && i > 0) {
    key.resize(held[i - 1]->key_length);
    folded_key.resize(held[i - 1]->key_length);
  } else if (d->saved) {
    key = std::move(d->saved->key);
    folded_key = std::move(d->saved->folded_key);
  }
  held.pop_back();
  shed_from = std::min(shed_from, held.size());
}

std::uint64_t next_serial() {
  static std::uint64_t searches = 0;
  return ++searches;
}

}  // namespace

std::unique_ptr<held_dir> held_open(int dirfd, const char* name, const struct stat* known) {
  auto d = std::make_unique<held_dir>();
  d->serial = next_serial();
  d->fd = open_no_follow(dirfd, name);
  if (d->fd < 0) {
    fail_with_errno();
    return nullptr;
  }
  ++open_count;
  struct stat st;
  if (known) {
    st = *known;  // nobody else could have put another directory under that name since
  } else if (fstat(d->fd, &st) != 0) {
    fail_with_errno();
    close_level(d.get());
    return nullptr;
  }
  if (is_host_root(st)) {
    // However it was reached (a spelling, a link, a mount inside the tree),
    // nothing under the host's root is listed for a walk.
    close_level(d.get());
    fail_with_code(dos_code::access_denied);
    return nullptr;
  }
  d->dev = st.st_dev;
  d->ino = st.st_ino;
  d->mode = st.st_mode;
  d->pinned = others_may_change(st);
  if (read_directory(d->fd, &d->contents) != 0) {
    const int code = error_code;
    close_level(d.get());
    fail_with_code(code);
    return nullptr;
  }
  return d;
}

std::unique_ptr<held_dir> held_adopt(int dirfd, const char* name, const struct stat& identity,
                                     dir_contents&& contents, bool gone) {
  auto d = std::make_unique<held_dir>();
  d->dev = identity.st_dev;
  d->ino = identity.st_ino;
  d->mode = identity.st_mode;
  d->pinned = false;  // workers take only directories nobody else may change
  if (gone) {
    d->lost = true;  // nothing to reopen, and nothing needs a handle
  } else {
    const int fd = open_no_follow(dirfd, name);
    if (fd < 0) return nullptr;
    if (!same_directory(fd, d.get())) {
      ::close(fd);
      return nullptr;
    }
    d->fd = fd;
    ++open_count;
  }
  d->serial = next_serial();
  d->contents = std::move(contents);
  return d;
}

void held_note_opened_up(held_dir* d, mode_t original_mode) {
  if (d->fd < 0) return;
  d->opened_up = true;
  d->original_mode = original_mode;
}

void held_push(std::unique_ptr<held_dir> d, std::string_view spelled, bool nested) {
  const std::size_t key_before = key.size();
  bool keys_saved = false;
  try {
    d->nested = nested;
    if (nested) {
      key += '\\';
      key += spelled;
      folded_key += '\\';
      append_folded(spelled, &folded_key);
    } else {
      std::string new_key(spelled);
      std::string new_folded;
      append_folded(spelled, &new_folded);
      d->saved = std::make_unique<held_dir::saved_keys>();
      d->saved->key = std::move(key);
      d->saved->folded_key = std::move(folded_key);
      key = std::move(new_key);
      folded_key = std::move(new_folded);
      keys_saved = true;
    }
    d->key_length = key.size();
    held.push_back(std::move(d));
  } catch (const std::bad_alloc&) {
    // Not held after all: the keys are as they were and the handle goes.
    if (nested) {
      key.resize(std::min(key.size(), key_before));
      folded_key.resize(std::min(folded_key.size(), key_before));
    } else if (keys_saved) {
      key = std::move(d->saved->key);
      folded_key = std::move(d->saved->folded_key);
    }
    close_level(d.get());
    throw;
  }
}

bool held_pop_through(const held_dir* d, int* kept_fd, entry_ref* self, mode_t* known_mode) {
  // Looked for from the inside: the search ending is nearly always the innermost.
  if (std::none_of(held.rbegin(), held.rend(), [d](const auto& h) { return h.get() == d; })) return false;
  // Searches end innermost first; any still open inside this one end with it.
  while (held.back().get() != d) pop_one();
  pop_one(kept_fd, self, known_mode);
  return true;
}

std::string_view held_name_in(const held_dir* outer, const held_dir* d) {
  const std::size_t start = outer->key_length + 1;
  return std::string_view(key).substr(start, d->key_length - start);
}

held_dir* held_innermost() { return held.empty() ? nullptr : held.back().get(); }

const std::string& held_key() { return key; }

const std::string& held_key_folded() { return folded_key; }

int held_handle(held_dir* d) {
  if (d->fd < 0) return fail_with_code(dos_code::no_such_file);
  return d->fd;
}

bool held_free_a_handle(int keep_fd) {
  // Spares first: without them the work is only slower.
  return (release_spare && release_spare(keep_fd)) || shed_one(keep_fd);
}

void held_set_spare_release(bool (*release)(int keep_fd)) { release_spare = release; }

void held_set_budget(std::size_t handles) { budget = handles; }

void held_reset() {
  while (!held.empty()) pop_one();
}
