// DOS file services on the host: status, attributes, removal, directory search.
//
// Inside a walk every path is 'DIRECTORY\NAME', where DIRECTORY is the
// innermost directory being searched. Those directories are held open from
// find_first to find_close, and every operation on their entries is made
// relative to the held handle without following a symbolic link, so that
// the walk can neither leave its tree (even if someone swaps a directory for
// a link meanwhile) nor fail on paths longer than the host's PATH_MAX.
// Paths outside a walk (the operands) are resolved component by component,
// exact host name first, then without regard to ASCII case.
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/dos_path.h"
#include "platform/error_code.h"
#include "platform/host_errors.h"
#include "platform/host_files.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace {

constexpr int open_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct unique_fd {
  int fd = -1;
  unique_fd() = default;
  explicit unique_fd(int f) : fd(f) {}
  unique_fd(unique_fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(std::exchange(other.fd, -1));
    return *this;
  }
  ~unique_fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

constexpr int not_removed_yet = -1;

struct search_entry {
  // 16 bytes an entry: a directory of a million entries is listed in tens of MB.
  ino_t ino;
  std::uint32_t name;  // offset in host_search::names
  std::int16_t removal = not_removed_yet;  // errno of its removal ahead of the walk, 0 if removed
  unsigned char type;  // the host's d_type, DT_UNKNOWN where it gives none
};

struct deferred_change {
  ino_t ino;
  std::size_t entry;
  mode_t mode;
};

}  // namespace

// A directory the walk is inside: searched by find_first, held until find_close.
struct host_search {
  int fd = -1;          // -1 while closed to spare handles, or when lost
  bool lost = false;    // could not be reopened as the same directory
  dev_t dev = 0;        // identity, recorded before the handle is closed,
  ino_t ino = 0;        // to check the directory reopened through ".."
  bool nested = false;  // its path is the previous level's path + "\" + name
  std::string saved_key;       // for a level that is not nested: the keys below it
  std::string saved_folded_key;
  std::size_t key_length = 0;  // its DOS path is held_key[0, key_length)
  std::vector<char> names;
  std::vector<search_entry> entries;  // "." and ".." first, then bytewise order
  std::size_t sorted_from = 0;        // entries[sorted_from..] are in bytewise order
  std::size_t next = 0;               // next entry find_next hands out
  std::size_t visited = 0;            // entry the walk is expected to ask about next
  bool opened_up = false;             // owner write added so that entries could be removed
  mode_t original_mode = 0;
  // Attribute changes of its entries, made when the walk leaves the directory,
  // in inode order: in a large directory that is a third faster than name order.
  std::vector<deferred_change> deferred;
  bool removed_ahead = false;  // its files were removed as soon as removals began
};

namespace {

// The directories the walk is inside, innermost last, and the DOS path of the
// innermost one (each level's path is a prefix of it).
std::vector<std::unique_ptr<host_search>> held;
std::string held_key;
std::string held_key_folded;  // the same, as a lower-cased search pattern spells it
std::size_t held_open = 0;       // held levels whose handle is open
std::size_t handle_budget = 64;  // how many of them may be open at once

// The DOS path of the last directory found by dos_stat: a search pattern is
// lower-cased on its way here, and this says which directory it meant.
std::string last_dir_path;

// dos_stat's answer, for the attribute change that follows it.
struct {
  bool valid = false;
  std::string path;
  mode_t mode = 0;
} stat_memo;

// Once the walk is seen to delete what it has just changed the attributes of,
// an attribute change inside a walk waits for the removal that follows it:
// if the removal succeeds the change is invisible and never reaches the host;
// if it fails, the change is made then. Removal on this host does not depend
// on the entry's own permissions, so the order makes no difference to the result.
bool removals_follow = false;
std::string last_chmod_path;  // until then: to notice the pattern
struct {
  bool active = false;
  host_search* dir = nullptr;
  std::string name;
  unsigned mode = 0;
} pending;

bool fchmodat2_missing = false;

// ---------------------------------------------------------------- handles

// Closes the handle of the outermost held level that is open (never the
// innermost one). Returns false when there is none to close.
bool shed_one_handle() {
  if (held.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < held.size(); ++i) {
    host_search* s = held[i].get();
    if (s->fd < 0) continue;
    struct stat st;
    if (fstat(s->fd, &st) != 0) return false;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    ::close(s->fd);
    s->fd = -1;
    --held_open;
    return true;
  }
  return false;
}

// Opens a directory named relative to dirfd, never through a symbolic link.
int open_directory(int dirfd, const char* name) {
  if (held_open + 1 >= handle_budget) shed_one_handle();
  for (;;) {
    int fd = openat(dirfd, name, open_dir_flags);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !shed_one_handle()) return fd;
  }
}

// Reopens a closed level from the level inside it, accepting only the same directory.
void reopen_from_child(host_search* parent, const host_search* child) {
  if (child->fd < 0) {
    parent->lost = true;
    return;
  }
  int fd = openat(child->fd, "..", open_dir_flags);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != parent->dev || st.st_ino != parent->ino) {
    if (fd >= 0) ::close(fd);
    parent->lost = true;  // moved meanwhile: its remaining entries fail rather than go astray
    return;
  }
  parent->fd = fd;
  ++held_open;
}

int held_handle(host_search* s) {
  if (s->fd < 0) return fail_with_code(2);
  return s->fd;
}

void apply_deferred_changes(host_search* s);

void pop_held() {
  host_search* s = held.back().get();
  host_search* parent = held.size() >= 2 ? held[held.size() - 2].get() : nullptr;
  if (parent && parent->fd < 0 && !parent->lost) reopen_from_child(parent, s);
  if (s->fd >= 0) {
    apply_deferred_changes(s);
    if (s->opened_up) fchmod(s->fd, s->original_mode);
    ::close(s->fd);
    --held_open;
  }
  if (s->nested && parent) {
    held_key.resize(parent->key_length);
    held_key_folded.resize(parent->key_length);
  } else {
    held_key = std::move(s->saved_key);
    held_key_folded = std::move(s->saved_folded_key);
  }
  held.pop_back();
}

// ------------------------------------------------------------ directories

// One buffer for every directory read. Taken with malloc and never cleared,
// so only the part the host fills costs memory.
constexpr std::size_t entry_buffer_size = 128 * 1024;
char* entry_buffer = nullptr;

// Calls fn(name, d_type, inode) for each entry the host returns. 0, or -1 with errno.
template <typename Fn>
int for_each_host_entry(int fd, Fn fn) {
  if (!entry_buffer) entry_buffer = static_cast<char*>(std::malloc(entry_buffer_size));
  if (!entry_buffer) {
    errno = ENOMEM;
    return -1;
  }
  for (;;) {
    ssize_t n = getdents64(fd, entry_buffer, entry_buffer_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(entry_buffer + at);
      fn(d->d_name, d->d_type, d->d_ino);
      at += d->d_reclen;
    }
  }
}

constexpr int dot_rank(const char* name) {
  if (name[0] == '.' && name[1] == '\0') return 0;
  if (name[0] == '.' && name[1] == '.' && name[2] == '\0') return 1;
  return 2;
}

// Reads the whole directory into s, "." and ".." first, the rest in bytewise order.
int read_search(host_search* s) {
  try {
    int r = for_each_host_entry(s->fd, [s](const char* name, unsigned char type, ino_t ino) {
      std::size_t length = std::strlen(name);
      if (s->names.size() > UINT32_MAX - length - 1) throw std::bad_alloc();
      s->entries.push_back({ino, static_cast<std::uint32_t>(s->names.size()), not_removed_yet, type});
      s->names.insert(s->names.end(), name, name + length + 1);
    });
    if (r != 0) return fail_with_errno();
    const char* base = s->names.data();
    std::sort(s->entries.begin(), s->entries.end(), [base](const search_entry& a, const search_entry& b) {
      const char* x = base + a.name;
      const char* y = base + b.name;
      int rx = dot_rank(x), ry = dot_rank(y);
      if (rx != ry) return rx < ry;
      return std::strcmp(x, y) < 0;
    });
    while (s->sorted_from < s->entries.size() && dot_rank(base + s->entries[s->sorted_from].name) < 2)
      ++s->sorted_from;
  } catch (const std::bad_alloc&) {
    return fail_with_code(12);
  }
  return 0;
}

const char* entry_name(const host_search* s, std::size_t i) { return s->names.data() + s->entries[i].name; }

// The entry of the search named name, or none.
search_entry* find_entry(host_search* s, const char* name) {
  const std::size_t count = s->entries.size();
  // The walk asks about the entries in the order the search gave them.
  const std::size_t guesses[] = {s->visited, s->visited - 1};
  for (std::size_t i : guesses) {
    if (i < count && std::strcmp(entry_name(s, i), name) == 0) {
      s->visited = i + 1;
      return &s->entries[i];
    }
  }
  for (std::size_t i = 0; i < s->sorted_from; ++i)
    if (std::strcmp(entry_name(s, i), name) == 0) return &s->entries[i];
  auto it = std::lower_bound(s->entries.begin() + static_cast<std::ptrdiff_t>(s->sorted_from), s->entries.end(), name,
                             [s](const search_entry& e, const char* n) { return std::strcmp(s->names.data() + e.name, n) < 0; });
  if (it == s->entries.end() || std::strcmp(s->names.data() + it->name, name) != 0) return nullptr;
  s->visited = static_cast<std::size_t>(it - s->entries.begin()) + 1;
  return &*it;
}

// ---------------------------------------------------------------- lookup

// Where a DOS path leads: an entry name relative to a directory handle.
struct target {
  int dirfd = AT_FDCWD;
  const char* name = nullptr;
  host_search* dir = nullptr;  // the held directory holding the entry, if any
  unique_fd owned;             // a directory opened just for this lookup
  std::string host;            // storage for name
  bool must_be_directory = false;
  bool have_status = false;
  struct stat status {};
};

// The host name in dirfd that the DOS name component stands for: the exact
// name if it exists, else the first equal to it without regard to ASCII case.
int lookup_name(int dirfd, std::string_view component, std::string* out) {
  out->assign(component);
  if (component == "." || component == "..") return 0;
  struct stat st;
  if (fstatat(dirfd, out->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != ENOENT) return fail_with_errno();
  unique_fd dir(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail_with_errno();
  bool found = false;
  std::string best;
  int r = for_each_host_entry(dir.fd, [&](const char* name, unsigned char, ino_t) {
    if (same_name_ignoring_case(name, component) && (!found || std::strcmp(name, best.c_str()) < 0)) {
      best = name;
      found = true;
    }
  });
  if (r != 0) return fail_with_errno();
  if (!found) return fail_with_code(2);
  *out = std::move(best);
  return 0;
}

// The host spelling found for the last DOS path that needed a component-wise
// lookup: the operand is looked up again by each operation on it.
struct {
  std::string dos;
  std::string host;
} last_lookup;

int resolve_piecewise(std::string_view text, const dos_path& parts, target* t) {
  unique_fd current;
  int dirfd = AT_FDCWD;
  std::string spelling;
  if (parts.absolute) {
    current.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.fd < 0) return fail_with_errno();
    dirfd = current.fd;
    spelling = "/";
  }
  std::string name;
  for (std::size_t i = 0; i + 1 < parts.components.size(); ++i) {
    if (lookup_name(dirfd, parts.components[i], &name) != 0) return -1;
    // Links above the last name are part of what the user typed: followed.
    int fd = openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_with_errno();
    current.reset(fd);
    dirfd = fd;
    spelling += name;
    spelling += '/';
  }
  if (lookup_name(dirfd, parts.components.back(), &t->host) != 0) return -1;
  spelling += t->host;
  if (spelling.size() < PATH_MAX) {
    last_lookup.dos.assign(text);
    last_lookup.host = std::move(spelling);
  }
  t->owned = std::move(current);
  t->dirfd = dirfd;
  t->name = t->host.c_str();
  return 0;
}

int resolve_general(std::string_view text, target* t) {
  dos_path parts;
  if (int code = parse_dos_path(text, &parts)) return fail_with_code(code);
  t->must_be_directory = parts.trailing_separator;
  t->host = host_path_of(parts);
  t->name = t->host.c_str();
  if (parts.components.empty()) return 0;  // the host's root
  if (!last_lookup.dos.empty() && text == last_lookup.dos) {
    t->host = last_lookup.host;
    t->name = t->host.c_str();
    return 0;
  }
  // The exact spelling usually exists: one system call instead of one per component.
  if (t->host.size() < PATH_MAX) {
    if (fstatat(AT_FDCWD, t->name, &t->status, AT_SYMLINK_NOFOLLOW) == 0) {
      t->have_status = true;
      return 0;
    }
    if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) return fail_with_errno();
  }
  return resolve_piecewise(text, parts, t);
}

constexpr int not_in_walk = 1;

// 'DIRECTORY\NAME' for the innermost held directory: NAME relative to its handle.
int resolve_in_walk(std::string_view text, target* t) {
  host_search* top = held.back().get();
  const std::size_t k = top->key_length;
  if (text.size() <= k + 1 || text[k] != '\\' || std::memcmp(text.data(), held_key.data(), k) != 0)
    return not_in_walk;
  std::string_view name = text.substr(k + 1);
  if (name == "." || name == "..") return not_in_walk;
  // A host name holding a separator or a wildcard cannot be spelt in DOS;
  // it is never looked up anywhere else.
  if (name.find_first_of("\\/?*") != std::string_view::npos) return fail_with_code(2);
  int fd = held_handle(top);
  if (fd < 0) return -1;
  t->dirfd = fd;
  t->name = text.data() + k + 1;
  t->dir = top;
  return 0;
}

int resolve(const char* path, target* t) {
  std::string_view text(path);
  if (!held.empty()) {
    int r = resolve_in_walk(text, t);
    if (r != not_in_walk) return r;
  }
  return resolve_general(text, t);
}

int status_of(target* t) {
  if (t->have_status) return 0;
  if (fstatat(t->dirfd, t->name, &t->status, AT_SYMLINK_NOFOLLOW) != 0) return fail_with_errno();
  t->have_status = true;
  return 0;
}

// ------------------------------------------------------------ attributes

int chmod_no_follow(int dirfd, const char* name, mode_t mode) {
  if (!fchmodat2_missing) {
    if (syscall(SYS_fchmodat2, dirfd, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != ENOSYS) return errno == EOPNOTSUPP ? 0 : fail_with_errno();
    fchmodat2_missing = true;
  }
  // Older kernels: the C library pins the entry with an O_PATH handle and
  // refuses a link, so a link swapped in meanwhile is still never followed.
  if (fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  return errno == EOPNOTSUPP ? 0 : fail_with_errno();
}

// Bit 0x80 set: add owner write. Clear: remove every write permission.
// False when nothing is to change: a link has no attributes here (its target
// is not ours to touch), or the permissions are already so.
bool mode_to_set(mode_t current, unsigned dos_mode, mode_t* wanted) {
  if (S_ISLNK(current)) return false;
  const mode_t perms = current & 07777;
  *wanted = (dos_mode & 0x80) ? (perms | S_IWUSR) : (perms & ~(S_IWUSR | S_IWGRP | S_IWOTH));
  return *wanted != perms;
}

int change_mode(int dirfd, const char* name, mode_t current, unsigned dos_mode) {
  mode_t wanted;
  if (!mode_to_set(current, dos_mode, &wanted)) return 0;
  return chmod_no_follow(dirfd, name, wanted);
}

void apply_deferred_changes(host_search* s) {
  if (s->deferred.empty()) return;
  const int saved = error_code;  // nobody looks at an attribute change's result
  std::sort(s->deferred.begin(), s->deferred.end(),
            [](const deferred_change& a, const deferred_change& b) { return a.ino < b.ino; });
  for (const deferred_change& d : s->deferred) chmod_no_follow(s->fd, entry_name(s, d.entry), d.mode);
  s->deferred.clear();
  error_code = saved;
}

void flush_pending() {
  if (!pending.active) return;
  pending.active = false;
  const int saved = error_code;
  struct stat st;
  int fd = held_handle(pending.dir);
  if (fd >= 0 && fstatat(fd, pending.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    change_mode(fd, pending.name.c_str(), st.st_mode, pending.mode);
  error_code = saved;
}

// ---------------------------------------------------------------- removal

// Removing from a directory that lacks owner write: on DOS a directory's
// read-only attribute does not protect its entries, so when we own the
// directory (or may do anything) it is opened up for the removal. A held
// directory gets its permissions back at find_close; any other at once.
int remove_after_opening_up(target* t, int flags) {
  const int refused = errno;
  unique_fd opened;
  int dirfd = -1;
  if (t->dir) {
    dirfd = t->dirfd;
  } else {
    std::string_view name(t->name);
    std::size_t slash = name.rfind('/');
    std::string parent = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(name.substr(0, slash));
    opened.reset(openat(t->dirfd, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    dirfd = opened.fd;
  }
  struct stat st;
  if (dirfd < 0 || fstat(dirfd, &st) != 0 || (st.st_mode & S_IWUSR) ||
      (st.st_uid != geteuid() && geteuid() != 0) || fchmod(dirfd, (st.st_mode & 07777) | S_IWUSR) != 0) {
    errno = refused;
    return -1;
  }
  int r = unlinkat(t->dirfd, t->name, flags);
  const int removal_errno = errno;
  if (t->dir) {
    t->dir->opened_up = true;
    t->dir->original_mode = st.st_mode & 07777;
  } else {
    fchmod(dirfd, st.st_mode & 07777);
  }
  errno = removal_errno;
  return r;
}

// Once the walk is seen to remove what it visits, it will ask to delete
// every file of the directory it is in, one by one in name order. Deleting
// them at once in inode order is a quarter faster in a large directory; each
// result is kept and handed out when the walk asks for that file, so what is
// printed, reported and left is the same.
void remove_files_ahead(host_search* s, std::size_t from) {
  s->removed_ahead = true;
  std::vector<std::uint32_t> order;
  try {
    for (std::size_t i = std::max(from, s->sorted_from); i < s->entries.size(); ++i) {
      const unsigned char type = s->entries[i].type;
      if (type != DT_UNKNOWN && type != DT_DIR) order.push_back(static_cast<std::uint32_t>(i));
    }
  } catch (const std::bad_alloc&) {
    return;  // no room to plan: the walk's own deletions do the work
  }
  std::sort(order.begin(), order.end(),
            [s](std::uint32_t a, std::uint32_t b) { return s->entries[a].ino < s->entries[b].ino; });
  for (std::uint32_t i : order) {
    target t;
    t.dirfd = s->fd;
    t.name = entry_name(s, i);
    t.dir = s;
    int r = unlinkat(t.dirfd, t.name, 0);
    if (r != 0 && (errno == EACCES || errno == EPERM)) r = remove_after_opening_up(&t, 0);
    s->entries[i].removal = static_cast<std::int16_t>(r == 0 ? 0 : errno);
  }
}

// The result of deleting an entry of a held directory, from the removals done ahead.
int removal_done_ahead(target* t) {
  search_entry* e = find_entry(t->dir, t->name);
  if (!e) return not_removed_yet;
  if (!t->dir->removed_ahead && t->dir->fd >= 0) remove_files_ahead(t->dir, static_cast<std::size_t>(e - t->dir->entries.data()));
  const int result = e->removal;
  e->removal = not_removed_yet;  // asked once; a second request goes to the host
  return result;
}

int remove_entry(const char* path, int flags) {
  stat_memo.valid = false;
  target t;
  if (resolve(path, &t) != 0) {
    flush_pending();
    return -1;
  }
  const bool change_waits_here = pending.active && t.dir && pending.dir == t.dir && pending.name == t.name;
  if (!change_waits_here) flush_pending();
  if (!removals_follow && last_chmod_path == path) removals_follow = true;
  if (t.must_be_directory) {
    if (status_of(&t) != 0) return -1;
    if (!S_ISDIR(t.status.st_mode)) return fail_with_code(2);
  }
  const int ahead = (t.dir && flags == 0 && removals_follow) ? removal_done_ahead(&t) : not_removed_yet;
  int r;
  if (ahead != not_removed_yet) {
    r = ahead == 0 ? 0 : -1;
    errno = ahead;
  } else {
    r = unlinkat(t.dirfd, t.name, flags);
    if (r != 0 && (errno == EACCES || errno == EPERM)) r = remove_after_opening_up(&t, flags);
  }
  if (r == 0) {
    if (change_waits_here) pending.active = false;
    return 0;
  }
  // A directory that is not empty may say EEXIST; DOS says "access denied".
  const int code = (flags & AT_REMOVEDIR) && errno == EEXIST ? 13 : code_from_errno(errno);
  if (change_waits_here) flush_pending();  // the removal failed: the change stands after all
  error_code = code;
  return -1;
}

}  // namespace

// ------------------------------------------------------------ file services

void dos_declare_run(file_run) {}

void dos_typed_spelling(const char*) {}

int dos_stat(const char* path, file_status* status) {
  flush_pending();
  if (stat_memo.valid && stat_memo.path == path) {
    // Asked again with nothing in between (a directory, before its listing).
    status->mode = static_cast<std::uint16_t>(stat_memo.mode & 0xFFFF);
    return 0;
  }
  stat_memo.valid = false;
  target t;
  if (resolve(path, &t) != 0) return -1;
  mode_t mode = 0;
  const search_entry* e = (t.dir && removals_follow) ? find_entry(t.dir, t.name) : nullptr;
  if (e && e->type != DT_UNKNOWN && e->type != DT_DIR) {
    // The search already said what it is. A directory is asked again: the
    // walk goes into it, so it must still be one (and not a link put there since).
    mode = DTTOIF(e->type);
  } else {
    if (status_of(&t) != 0) return -1;
    mode = t.status.st_mode;
    stat_memo.valid = true;
    stat_memo.path.assign(path);
    stat_memo.mode = mode;
  }
  if (t.must_be_directory && !S_ISDIR(mode)) return fail_with_code(2);
  status->mode = static_cast<std::uint16_t>(mode & 0xFFFF);
  if (S_ISDIR(mode)) last_dir_path.assign(path);
  return 0;
}

int dos_chmod(const char* path, unsigned mode) {
  flush_pending();
  const bool known = stat_memo.valid && stat_memo.path == path;
  stat_memo.valid = false;
  target t;
  if (resolve(path, &t) != 0) return -1;
  if (t.dir && removals_follow) {
    pending.active = true;
    pending.dir = t.dir;
    pending.name.assign(t.name);
    pending.mode = mode;
    return 0;
  }
  if (!removals_follow) last_chmod_path.assign(path);
  if (known) {
    t.status.st_mode = stat_memo.mode;
    t.have_status = true;
  }
  if (status_of(&t) != 0) return -1;
  if (t.must_be_directory && !S_ISDIR(t.status.st_mode)) return fail_with_code(2);
  if (t.dir) {
    // Nothing the walk does depends on the change being made now, and no
    // caller looks at its result: it waits for the walk to leave the directory.
    const search_entry* e = find_entry(t.dir, t.name);
    mode_t wanted;
    if (e) {
      if (mode_to_set(t.status.st_mode, mode, &wanted))
        t.dir->deferred.push_back({e->ino, static_cast<std::size_t>(e - t.dir->entries.data()), wanted});
      return 0;
    }
  }
  return change_mode(t.dirfd, t.name, t.status.st_mode, mode);
}

int dos_unlink(const char* path) { return remove_entry(path, 0); }

int dos_rmdir(const char* path) { return remove_entry(path, AT_REMOVEDIR); }

// ---------------------------------------------------------- directory search

namespace {

// Whether a search pattern's directory part (lower-cased on its way here) is
// the directory dos_stat found last. Inside a walk that is 'KEY\NAME', and the
// pattern's copy of KEY is compared with the key folded the same way, which
// keeps deep trees from costing a case-blind comparison of the whole path.
bool means_last_dir(std::string_view dir) {
  if (last_dir_path.empty()) return false;
  const std::string_view last(last_dir_path);
  const std::size_t k = held_key.size();
  if (!held.empty() && last.size() > k + 1 && last[k] == '\\' && dir.size() > k &&
      is_dos_separator(dir[k]) && std::memcmp(last.data(), held_key.data(), k) == 0 &&
      std::memcmp(dir.data(), held_key_folded.data(), k) == 0)
    return same_dos_path(dir.substr(k + 1), last.substr(k + 1));
  return same_dos_path(dir, last);
}

}  // namespace

int find_first(const char* pattern, unsigned /*attributes: every entry is found*/, find_record* record) {
  record->name = nullptr;
  record->search = nullptr;
  flush_pending();
  stat_memo.valid = false;
  std::string_view text(pattern);
  const std::size_t cut = text.find_last_of("\\/");
  const std::string_view wanted = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (wanted != "*.*" && wanted != "*") return fail_with_code(2);  // only whole-directory searches
  std::string dir(cut == std::string_view::npos ? std::string_view(".") : text.substr(0, cut + 1));
  if (means_last_dir(dir)) dir = last_dir_path;

  target t;
  if (resolve(dir.c_str(), &t) != 0) return -1;
  auto s = std::make_unique<host_search>();
  s->fd = open_directory(t.dirfd, t.name);
  if (s->fd < 0) return fail_with_errno();
  ++held_open;
  if (read_search(s.get()) != 0) {
    const int code = error_code;
    ::close(s->fd);
    --held_open;
    return fail_with_code(code);
  }
  if (t.dir && t.dir == held.back().get()) {
    s->nested = true;
    held_key += '\\';
    held_key += t.name;
    held_key_folded += '\\';
    append_folded(t.name, &held_key_folded);
  } else {
    s->saved_key = std::move(held_key);
    s->saved_folded_key = std::move(held_key_folded);
    held_key = dir;
    held_key_folded.clear();
    append_folded(dir, &held_key_folded);
  }
  s->key_length = held_key.size();
  record->search = s.get();
  held.push_back(std::move(s));
  return find_next(record);
}

int find_next(find_record* record) {
  host_search* s = record->search;
  if (!s || s->next >= s->entries.size()) {
    record->name = nullptr;
    error_code = 2;  // DOS "no more files"
    return find_no_more;
  }
  record->name = entry_name(s, s->next++);
  return 0;
}

void find_close(find_record* record) {
  host_search* s = record->search;
  record->search = nullptr;
  record->name = nullptr;
  if (!s) return;
  flush_pending();
  stat_memo.valid = false;
  if (held.empty()) return;
  if (held.back().get() != s &&
      std::find_if(held.begin(), held.end(), [s](const auto& h) { return h.get() == s; }) == held.end())
    return;
  // Searches end innermost first; any still open inside this one end with it.
  while (held.back().get() != s) pop_held();
  pop_held();
}

// ------------------------------------------------------------ platform use

void files_startup() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // Keep some handles for everything that is not a held directory.
    handle_budget = limit.rlim_cur > 64 ? static_cast<std::size_t>(limit.rlim_cur) - 32 : 16;
  } else {
    handle_budget = 1 << 20;
  }
}

void files_finish() {
  flush_pending();
  while (!held.empty()) pop_held();
}

int open_for_reading(const char* path) {
  flush_pending();
  stat_memo.valid = false;
  target t;
  if (resolve(path, &t) != 0) return -1;
  int fd = openat(t.dirfd, t.name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_with_errno();
  return fd;
}
