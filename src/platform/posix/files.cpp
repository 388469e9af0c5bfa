// DOS file services on a POSIX host: status, attributes, removal, directory
// search. Each service resolves its path (platform/posix/lookup), asks the
// planner whether the answer is known already (platform/posix/planner), makes
// its host call and turns a failure into a DOS code.
#include "platform/files.h"

#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_path.h"
#include "platform/error_code.h"
#include "platform/host_errors.h"
#include "platform/host_files.h"
#include "platform/posix/dir_search.h"
#include "platform/posix/held_dirs.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/lookup.h"
#include "platform/posix/planner.h"

namespace {

file_run declared_run = file_run::change_attributes;

// In a removing run, the attribute change the walk makes before a removal
// waits for that removal and is made only if the removal fails.
struct {
  bool active = false;
  std::string path;
  unsigned mode = 0;
} held_change;

// The DOS path of the last directory found by dos_stat: a search pattern is
// lower-cased on its way here, and this says which directory it meant.
std::string last_dir_path;

int resolve_known(const char* path, target* t) {
  if (planner_recall_status(path, t)) return 0;
  return resolve(path, t);
}

// The attribute change itself, made at once. In a directory that others may
// change (and for a looked-up path, whose directory is not held), it goes
// through a handle on the entry, so it lands on the very file it was decided
// for; elsewhere it follows its status query at once.
int change_attributes(const char* path, unsigned mode) {
  target t;
  int r = resolve_known(path, &t);
  if (r == 0) {
    if (!t.dir || t.dir->pinned) {
      r = change_mode_pinned(t.dirfd, t.name, mode, t.must_be_directory);
    } else if (status_of(&t) == 0) {
      mode_t wanted;
      if (t.must_be_directory && !S_ISDIR(t.status.st_mode)) r = fail_with_code(2);
      else if (mode_to_set(t.status.st_mode, mode, &wanted)) r = chmod_no_follow(t.dirfd, t.name, wanted);
    } else {
      r = -1;
    }
  }
  planner_forget_status();
  return r;
}

void make_held_change() {
  if (!held_change.active) return;
  held_change.active = false;
  const int saved = error_code;  // nobody looks at an attribute change's result
  change_attributes(held_change.path.c_str(), held_change.mode);
  error_code = saved;
}

// Every service starts here: a held change that is not for this removal is made first.
void begin(const char* path, bool removal) {
  if (held_change.active && !(removal && held_change.path == path)) make_held_change();
}

int remove_entry(const char* path, int flags) {
  begin(path, true);
  const bool change_waits = held_change.active;
  held_change.active = false;
  target t;
  int r = resolve_known(path, &t);
  if (r == 0 && t.must_be_directory && (status_of(&t) != 0 || !S_ISDIR(t.status.st_mode)))
    r = t.have_status ? fail_with_code(2) : -1;
  if (r == 0) {
    if (t.dir && planner_take_removed(t.dir, t.name)) {
      r = 0;
    } else {
      planner_before_removal(t);
      r = remove_opening_up(t.dir, t.dirfd, t.name, flags);
      planner_after_removal(t, r == 0);
    }
  }
  planner_forget_status();
  if (r != 0 && change_waits) {
    // The removal failed: the change stands after all.
    const int code = error_code;
    change_attributes(path, held_change.mode);
    error_code = code;
  }
  return r;
}

// Whether a search pattern's directory part (lower-cased on its way here) is
// the directory dos_stat found last. Inside a walk that is 'KEY\NAME', and the
// pattern's copy of KEY is compared with the key folded the same way, which
// keeps deep trees from costing a case-blind comparison of the whole path.
bool means_last_dir(std::string_view dir) {
  if (last_dir_path.empty()) return false;
  const std::string_view last(last_dir_path);
  const std::size_t k = held_key().size();
  if (held_innermost() && last.size() > k + 1 && last[k] == '\\' && dir.size() > k && is_dos_separator(dir[k]) &&
      std::memcmp(last.data(), held_key().data(), k) == 0 && std::memcmp(dir.data(), held_key_folded().data(), k) == 0)
    return same_dos_path(dir.substr(k + 1), last.substr(k + 1));
  return same_dos_path(dir, last);
}

int start_search(const char* pattern, find_record* record) {
  const std::string_view text(pattern);
  const std::size_t cut = text.find_last_of("\\/");
  const std::string_view wanted = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (wanted != "*.*" && wanted != "*") return fail_with_code(2);  // only whole-directory searches
  std::string dir(cut == std::string_view::npos ? std::string_view(".") : text.substr(0, cut + 1));
  if (means_last_dir(dir)) dir = last_dir_path;

  target t;
  if (resolve_known(dir.c_str(), &t) != 0) return -1;
  std::unique_ptr<held_dir> d = held_open(t.dirfd, t.name);
  if (!d) return -1;
  const bool nested = t.dir && t.dir == held_innermost();
  if (nested) d->name.assign(t.name);
  record->search = d.get();
  held_push(std::move(d), dir, nested);
  return find_next(record);
}

}  // namespace

// ------------------------------------------------------------ file services

void dos_declare_run(file_run run) {
  declared_run = run;
  planner_declare_run(run);
}

void dos_typed_spelling(const char* typed) {
  try {
    lookup_typed_spelling(typed);
  } catch (const std::bad_alloc&) {
    lookup_typed_spelling(nullptr);  // the path is then looked up as it stands
  }
}

int dos_stat(const char* path, file_status* status) {
  try {
    begin(path, false);
    target t;
    if (planner_recall_status(path, &t)) {
      status->mode = static_cast<std::uint16_t>(t.status.st_mode & 0xFFFF);
      return 0;
    }
    if (resolve(path, &t) != 0) return -1;
    mode_t mode;
    if (t.dir && planner_status_of_entry(t.dir, t.name, &mode)) {
      planner_forget_status();
    } else {
      if (status_of(&t) != 0) return -1;
      mode = t.status.st_mode;
      if (t.must_be_directory && !S_ISDIR(mode)) return fail_with_code(2);
      planner_note_status(path, t);
    }
    status->mode = static_cast<std::uint16_t>(mode & 0xFFFF);
    if (S_ISDIR(mode)) last_dir_path.assign(path);
    return 0;
  } catch (const std::bad_alloc&) {
    planner_forget_status();
    return fail_with_code(12);
  }
}

int dos_chmod(const char* path, unsigned mode) {
  try {
    begin(path, false);
    if (declared_run == file_run::remove) {
      held_change.path.assign(path);
      held_change.mode = mode;
      held_change.active = true;
      return 0;
    }
    return change_attributes(path, mode);
  } catch (const std::bad_alloc&) {
    planner_forget_status();
    return fail_with_code(12);
  }
}

int dos_unlink(const char* path) {
  try {
    return remove_entry(path, 0);
  } catch (const std::bad_alloc&) {
    planner_forget_status();
    return fail_with_code(12);
  }
}

int dos_rmdir(const char* path) {
  try {
    return remove_entry(path, AT_REMOVEDIR);
  } catch (const std::bad_alloc&) {
    planner_forget_status();
    return fail_with_code(12);
  }
}

// ---------------------------------------------------------- directory search

int find_first(const char* pattern, unsigned /*attributes: every entry is found*/, find_record* record) {
  record->name = nullptr;
  record->search = nullptr;
  try {
    begin(pattern, false);
    const int r = start_search(pattern, record);
    planner_forget_status();
    return r;
  } catch (const std::bad_alloc&) {
    planner_forget_status();
    return fail_with_code(12);
  }
}

int find_next(find_record* record) {
  held_dir* d = record->search;
  if (!d || d->next >= d->contents.entries.size()) {
    record->name = nullptr;
    error_code = 2;  // DOS "no more files"
    return find_no_more;
  }
  record->name = d->contents.name_of(d->next++);
  return 0;
}

void find_close(find_record* record) {
  held_dir* d = record->search;
  record->search = nullptr;
  record->name = nullptr;
  if (!d) return;
  begin("", false);
  planner_forget_status();
  held_pop_through(d);
}

// ------------------------------------------------------------ platform use

void files_startup() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // Keep some handles for everything that is not a held directory.
    held_set_budget(limit.rlim_cur > 64 ? static_cast<std::size_t>(limit.rlim_cur) - 32 : 16);
  } else {
    held_set_budget(std::size_t{1} << 20);
  }
}

void files_finish() {
  make_held_change();
  held_reset();
  planner_forget_status();
}

void files_reset() {
  files_finish();
  held_change.active = false;
  declared_run = file_run::change_attributes;
  last_dir_path.clear();
  lookup_reset();
  planner_reset();
  dir_search_reset();
}

int open_for_reading(const char* path) {
  try {
    begin(path, false);
    planner_forget_status();
    target t;
    if (resolve(path, &t) != 0) return -1;
    const int fd = openat(t.dirfd, t.name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_with_errno();
    return fd;
  } catch (const std::bad_alloc&) {
    return fail_with_code(12);
  }
}
