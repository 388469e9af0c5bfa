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
#include "platform/progress.h"
#include "platform/interruption.h"
#include "platform/posix/dir_search.h"
#include "platform/posix/held_dirs.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/lookup.h"
#include "platform/posix/planner.h"
#include "platform/search_core.h"
#include "platform/service_guard.h"
#include "platform/stack_guard.h"

namespace {

file_run declared_run = file_run::clear_read_only;

// In a removing run, the attribute change the walk makes before a removal
// waits for that removal and is made only if the removal fails.
struct {
  bool active = false;
  entry_ref ref;
  unsigned mode = 0;
} held_change;

// Resolves path into t and names it in ref, using what the planner knows.
int resolve_known(const char* path, target* t, entry_ref* ref) {
  if (planner_recall_lookup(path, t)) {
    ref->dir_serial = 0;
    ref->text.assign(path);
    return 0;
  }
  if (resolve(path, t) != 0) return -1;
  ref_of(path, *t, ref);
  planner_recall_status(*ref, t);
  return 0;
}

// The attribute change itself, made at once. In a directory that others may
// change (and for a looked-up path, whose directory is not held), it goes
// through a handle on the entry, so it lands on the very file it was decided
// for; elsewhere it follows its status query at once.
int change_attributes(target* t, const entry_ref& ref, unsigned mode) {
  const int kept = planner_kept_directory(ref);
  if (kept >= 0) {
    const int r = change_mode_of_directory(kept, mode);
    planner_release_directory();
    return r;
  }
  int r = 0;
  mode_t wanted;
  const int pinned_fd = planner_pinned_entry(ref);
  if (pinned_fd >= 0) {
    // The status came from this very handle: the change goes through it.
    if (mode_to_set(t->status.st_mode, mode, &wanted)) r = chmod_handle(pinned_fd, wanted);
  } else if ((!t->dir || t->dir->pinned) && t->have_status && !t->must_be_directory &&
             !mode_to_set(t->status.st_mode, mode, &wanted)) {
    // Nothing to change, so nothing can land on the wrong file.
  } else if (!t->dir || t->dir->pinned) {
    r = change_mode_pinned(t->dirfd, t->name, mode, t->must_be_directory);
  } else if (status_of(t) == 0) {
    if (t->must_be_directory && !S_ISDIR(t->status.st_mode)) r = fail_with_code(2);
    else if (mode_to_set(t->status.st_mode, mode, &wanted)) r = chmod_no_follow(t->dirfd, t->name, wanted);
  } else {
    r = -1;
  }
  planner_forget_status();
  return r;
}

int change_attributes(const char* path, unsigned mode) {
  target t;
  entry_ref ref;
  if (resolve_known(path, &t, &ref) != 0) return -1;
  return change_attributes(&t, ref, mode);
}

// The held change, for the entry it was held for: inside a walk that is the
// name in the innermost search, outside one the path.
void make_held_change() {
  if (!held_change.active) return;
  held_change.active = false;
  const int saved = error_code;  // nobody looks at an attribute change's result
  const entry_ref& ref = held_change.ref;
  if (ref.dir_serial == 0) {
    change_attributes(ref.text.c_str(), held_change.mode);
  } else if (held_dir* top = held_innermost(); top && top->serial == ref.dir_serial && held_handle(top) >= 0) {
    target t;
    t.dirfd = top->fd;
    t.name = ref.text.c_str();
    t.dir = top;
    change_attributes(&t, ref, held_change.mode);
  }
  error_code = saved;
}

// Every service starts here, once its path is resolved (ref none if it is
// not): a held change that is not for this removal is made first, and a
// kept directory handle that is not for this entry goes.
void begin(const entry_ref* ref, bool removal) {
  if (held_change.active && !(removal && ref && held_change.ref == *ref)) make_held_change();
  if (!ref || planner_kept_directory(*ref) < 0) planner_release_directory();
}

int remove_entry(const char* path, int flags) {
  target t;
  entry_ref ref;
  int r = resolve_known(path, &t, &ref);
  begin(r == 0 ? &ref : nullptr, true);
  const bool change_waits = held_change.active;
  held_change.active = false;
  if (r == 0 && t.must_be_directory && (status_of(&t) != 0 || !S_ISDIR(t.status.st_mode)))
    r = t.have_status ? fail_with_code(2) : -1;
  if (r == 0) {
    if (t.dir && planner_take_done(t.dir, t.name, true)) {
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
    held_change.active = true;
    make_held_change();
    error_code = code;
  }
  planner_release_directory();
  return r;
}

// The innermost search as the last-directory memory compares it.
search_key innermost_search_key() {
  const held_dir* top = held_innermost();
  if (!top) return {};
  return {top->serial, held_key(), held_key_folded()};
}

int start_search(const char* pattern, find_record* record) {
  std::string_view dir;
  if (const int code = search_directory_of(pattern, &dir)) return fail_with_code(code);

  target t;
  entry_ref ref;
  std::string dos_path;
  bool in_search = false;
  const std::string* meant = last_dir_meant(dir, innermost_search_key(), &in_search);
  if (in_search) {
    // The entry of the innermost search that dos_stat just found.
    held_dir* top = held_innermost();
    if (held_handle(top) < 0) return -1;
    t.dirfd = top->fd;
    t.name = meant->c_str();
    t.dir = top;
  } else {
    dos_path = meant ? *meant : std::string(dir);
    if (resolve_known(dos_path.c_str(), &t, &ref) != 0) return -1;
  }
  std::unique_ptr<held_dir> d = held_open(t.dirfd, t.name);
  if (!d) return -1;
  const bool nested = t.dir && t.dir == held_innermost();
  if (nested) d->name.assign(t.name);
  held_dir* search = d.get();
  held_push(std::move(d), dos_path, nested);
  // Only a search that is held is the record's: one that could not be is gone.
  record->search = search;
  return find_next(record);
}

}  // namespace

// ------------------------------------------------------------ file services

void dos_declare_run(file_run run) {
  declared_run = run;
  planner_declare_run(run);
}

void dos_typed_spelling(const char* typed) {
  progress_operand(typed);
  typed_spelling_note(typed);
}

int dos_stat(const char* path, file_status* status) {
  return without_memory_fails([&] {
    target t;
    entry_ref ref;
    const int r = resolve_known(path, &t, &ref);
    // Every visit starts here, before its line is printed: a signal stops the
    // run, unless files of this directory from here on were done ahead and
    // their lines are still owed.
    if (stop_requested() && !(r == 0 && t.dir && planner_owes_work_ahead(t.dir, t.name))) stop_run();
    begin(r == 0 ? &ref : nullptr, false);
    if (r != 0) {
      progress_entry();
      return -1;
    }
    mode_t mode;
    if (!t.have_status && t.dir && planner_status_of_entry(t.dir, t.name, &mode)) {
      planner_forget_status();  // the planner counted the entry when it did its work
    } else {
      progress_entry();
      if (!t.have_status && t.dir && t.dir->pinned && planner_pin_entry(ref, &t) != 0) return -1;
      if (status_of(&t) != 0) return -1;
      mode = t.status.st_mode;
      if (t.must_be_directory && !S_ISDIR(mode)) return fail_with_code(2);
      // A directory is walked one level deeper: near the end of the stack
      // that is refused as for want of memory, and the walk goes on.
      if (S_ISDIR(mode) && stack_guard_short()) return fail_with_code(12);
      planner_note_status(ref, t);
    }
    status->mode = static_cast<std::uint16_t>(mode & 0xFFFF);
    if (S_ISDIR(mode)) last_dir_note(ref.dir_serial, ref.text);
    return 0;
  }, planner_forget_status);
}

int dos_chmod(const char* path, unsigned mode) {
  return without_memory_fails([&] {
    target t;
    entry_ref ref;
    const int r = resolve_known(path, &t, &ref);
    begin(r == 0 ? &ref : nullptr, false);
    if (r != 0) return -1;
    if (t.dir && planner_take_done(t.dir, t.name, false)) return 0;
    if (declared_run == file_run::remove) {
      held_change.ref = std::move(ref);
      held_change.mode = mode;
      held_change.active = true;
      return 0;
    }
    return change_attributes(&t, ref, mode);
  }, planner_forget_status);
}

int dos_unlink(const char* path) {
  return without_memory_fails([&] { return remove_entry(path, 0); }, planner_forget_status);
}

int dos_rmdir(const char* path) {
  return without_memory_fails([&] { return remove_entry(path, AT_REMOVEDIR); }, planner_forget_status);
}

// ---------------------------------------------------------- directory search

int find_first(const char* pattern, unsigned /*attributes: every entry is found*/, find_record* record) {
  record->name = nullptr;
  record->search = nullptr;
  return without_memory_fails([&] {
    begin(nullptr, false);
    const int r = start_search(pattern, record);
    planner_forget_status();
    return r;
  }, planner_forget_status);
}

int find_next(find_record* record) {
  held_dir* d = record->search;
  if (!d) return no_more_entries(record);
  return hand_out_next(record, &d->next, d->contents.entries.size(),
                       [d](std::size_t i) { return d->contents.name_of(i); });
}

void find_close(find_record* record) {
  held_dir* d = record->search;
  record->search = nullptr;
  record->name = nullptr;
  if (!d) return;
  // The directory's own line, change and removal come next: a signal stops
  // the run before them.
  if (stop_requested()) stop_run();
  begin(nullptr, false);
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
  planner_release_directory();
  held_reset();
  planner_forget_status();
}

void files_reset() {
  files_finish();
  held_change.active = false;
  declared_run = file_run::clear_read_only;
  last_dir_forget();
  lookup_reset();
  planner_reset();
  dir_search_reset();
}

int open_for_reading(const char* path) {
  return without_memory_fails([&] {
    begin(nullptr, false);
    planner_forget_status();
    target t;
    if (resolve(path, &t) != 0) return -1;
    const int fd = openat(t.dirfd, t.name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_with_errno();
    return fd;
  });
}
