// Operand lookup: from a DOS path to a host entry. Paths inside a walk are
// names relative to the innermost held directory; every other path (the
// operands, names-file words) is looked up by the spelling the user gave,
// exactly first, then without regard to case.
#include "platform/posix/lookup.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "platform/error_code.h"
#include "platform/dos_path.h"
#include "platform/host_errors.h"
#include "platform/posix/held_dirs.h"
#include "platform/posix/host_facts.h"
#include "platform/posix/planner.h"
#include "platform/search_core.h"

namespace {

// The host name in dirfd for one component: exact, else the first without
// regard to ASCII case.
int lookup_name(int dirfd, std::string_view component, std::string* out) {
  out->assign(component);
  if (component == "." || component == "..") return 0;
  struct stat st;
  if (fstatat(dirfd, out->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != ENOENT) return fail_with_errno();
  return planner_first_name_ignoring_case(dirfd, component, out);
}

int resolve_piecewise(const dos_path& parts, target* t) {
  int dirfd = AT_FDCWD;
  if (parts.absolute) {
    t->owned_fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (t->owned_fd < 0) return fail_with_errno();
    dirfd = t->owned_fd;
  }
  std::string name;
  for (std::size_t i = 0; i + 1 < parts.components.size(); ++i) {
    if (lookup_name(dirfd, parts.components[i], &name) != 0) return -1;
    // Links above the last name are part of what the user typed: followed.
    const int fd = openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_with_errno();
    if (t->owned_fd >= 0) ::close(t->owned_fd);
    t->owned_fd = fd;
    dirfd = fd;
  }
  if (lookup_name(dirfd, parts.components.back(), &t->host) != 0) return -1;
  t->dirfd = dirfd;
  t->name = t->host.c_str();
  return 0;
}

// Refuses (code 13) an entry that is the host's root, or a link to it named
// with a trailing separator. Takes the entry's status if it is not there yet.
int refuse_host_root(target* t) {
  if (status_of(t) != 0) return -1;
  if (is_host_root(t->status)) return fail_with_code(dos_code::access_denied);
  struct stat followed;
  if (t->must_be_directory && S_ISLNK(t->status.st_mode) && fstatat(t->dirfd, t->name, &followed, 0) == 0 &&
      is_host_root(followed))
    return fail_with_code(dos_code::access_denied);
  return 0;
}

// A spelling without "/" that names a host entry exactly, its "\" bytes of
// the name: 1 with t set to it, 0 if there is none, -1 with error_code when
// that cannot be told.
int exact_host_name(std::string_view spelled, target* t) {
  t->host.assign(spelled);
  if (fstatat(AT_FDCWD, t->host.c_str(), &t->status, AT_SYMLINK_NOFOLLOW) == 0) {
    t->dirfd = AT_FDCWD;
    t->name = t->host.c_str();
    t->have_status = true;
    return 1;
  }
  if (errno == ENOENT || errno == ENAMETOOLONG) return 0;
  return fail_with_errno();
}

int resolve_parts(const dos_path& parts, target* t) {
  t->must_be_directory = parts.trailing_separator;
  t->host = host_path_of(parts);
  t->dirfd = AT_FDCWD;
  t->name = t->host.c_str();
  if (parts.components.empty()) return 0;  // the host's root
  // The exact spelling usually exists: one call instead of one per component.
  if (t->host.size() < PATH_MAX) {
    if (fstatat(AT_FDCWD, t->name, &t->status, AT_SYMLINK_NOFOLLOW) == 0) {
      t->have_status = true;
      return 0;
    }
    if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) return fail_with_errno();
  }
  return resolve_piecewise(parts, t);
}

// A path outside a walk. The spelling the user typed for it is read as the
// host would wherever it could be a host tool's listing: a name holding "\"
// that exists is that name, and a spelling holding "/" is a host path whose
// "\" are bytes of names, so a hostile name never leads to another file.
// Anything else, and every path the walk built, is a DOS path.
int resolve_general(std::string_view text, target* t) {
  const std::string* typed_spelling = typed_spelling_of(text);
  const bool typed = typed_spelling != nullptr;
  const std::string_view spelled = typed ? std::string_view(*typed_spelling) : text;
  dos_path parts;
  if (int code = parse_dos_path(spelled, &parts)) return fail_with_code(code);
  int r = 0;
  if (typed && spelled.find('\\') != std::string_view::npos) {
    if (spelled.find('/') != std::string_view::npos) {
      parse_host_path(spelled, &parts);
      r = resolve_parts(parts, t);
    } else if ((r = exact_host_name(spelled, t)) == 1) {
      r = 0;
    } else if (r == 0) {
      r = resolve_parts(parts, t);
    }
  } else {
    r = resolve_parts(parts, t);
  }
  if (r != 0) return r;
  return refuse_host_root(t);
}

constexpr int not_in_walk = 1;

// 'DIRECTORY\NAME' for the innermost held directory: NAME relative to its handle.
int resolve_in_walk(const char* text, held_dir* top, target* t) {
  std::string_view name;
  const int in_search = name_in_innermost(text, &name);
  if (in_search == 0) return not_in_walk;
  if (in_search < 0) return -1;
  const int fd = held_handle(top);
  if (fd < 0) return -1;
  t->dirfd = fd;
  t->name = name.data();
  t->dir = top;
  return 0;
}

}  // namespace

void ref_of(const char* path, const target& t, entry_ref* out) {
  out->dir_serial = t.dir ? t.dir->serial : 0;
  out->text.assign(t.dir ? t.name : path);
}

int name_in_innermost(const char* path, std::string_view* name) {
  const held_dir* top = held_innermost();
  if (top && top->paths_declared) return name_past_key(path, top->key_length, name);
  return name_in_search(path, held_key(), name);
}

int resolve(const char* path, target* t) {
  // Inside a walk the path is not measured whole: its directory part is
  // compared with the key as it is read.
  if (held_dir* top = held_innermost()) {
    const int r = resolve_in_walk(path, top, t);
    if (r != not_in_walk) return r;
  }
  return resolve_general(path, t);
}

int status_of(target* t) {
  if (t->have_status) return 0;
  if (fstatat(t->dirfd, t->name, &t->status, AT_SYMLINK_NOFOLLOW) != 0) return fail_with_errno();
  t->have_status = true;
  return 0;
}

void lookup_reset() {
  host_facts_forget();
  typed_spelling_forget();
}
