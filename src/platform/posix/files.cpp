// DOS file services on a POSIX host: status, attributes, removal, directory
// search. Each service resolves its path (platform/posix/lookup), asks the
// planner whether the answer is known already (platform/posix/planner), makes
// its host call and turns a failure into a DOS code. Work ahead of the walk
// is started here, and only at the points files.h names.
#include "platform/files.h"

#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/console.h"
#include "platform/dos_path.h"
#include "platform/error_code.h"
#include "platform/host_errors.h"
#include "platform/host_files.h"
#include "platform/progress.h"
#include "platform/interruption.h"
#include "platform/posix/dir_search.h"
#include "platform/posix/held_dirs.h"
#include "platform/posix/host_facts.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/lookup.h"
#include "platform/posix/planner.h"
#include "platform/search_core.h"
#include "platform/service_guard.h"
#include "platform/stack_guard.h"

namespace {

// What the run is going to do; none until the driver says (then nothing is
// worked on ahead of the walk).
std::optional<file_run> declared_run;
// Whether the walk names each entry as it goes (then every line is owed in
// order, and nothing is removed by other threads ahead of it).
bool each_entry_named = false;
// The length of the spelling the driver gave for the path being walked: what
// the walk adds past it was read from directories.
std::size_t typed_length = 0;

// In a removing run, the attribute change the walk makes before a removal
// waits for that removal and is made only if the removal fails.
struct held_attribute_change {
  entry_ref ref;
  unsigned mode = 0;
};
std::optional<held_attribute_change> held_change;

// Every service runs inside one of these. The held attribute change is taken
// out for this call alone: only the removal it was held for looks at it, and
// any other call lets it go unmade. What the planner remembered for this
// call goes on the way out, unless the service has just learned what the
// next call will need and keeps it.
class service_call {
 public:
  service_call() : held_(std::exchange(held_change, std::nullopt)) {}
  ~service_call() {
    if (!keep_) planner_forget();
  }
  service_call(const service_call&) = delete;
  service_call& operator=(const service_call&) = delete;

  void keep() { keep_ = true; }
  // The held change, if it was held for ref.
  const held_attribute_change* held_for(const entry_ref& ref) const {
    return held_ && held_->ref == ref ? &*held_ : nullptr;
  }

 private:
  std::optional<held_attribute_change> held_;
  bool keep_ = false;
};

// An entry of the innermost held directory when workers removed that
// directory: it has no handle, and every answer comes from their record.
int resolve_in_gone_level(const char* path, target* t) {
  held_dir* top = held_innermost();
  if (!top || top->fd >= 0 || !planner_level_gone(top)) return 1;
  std::string_view name;
  const int in_search = name_in_innermost(path, &name);
  if (in_search == 0) return 1;
  if (in_search < 0) return -1;
  t->dirfd = -1;
  t->name = name.data();
  t->dir = top;
  return 0;
}

// Resolves path into t and names it in ref, using what the planner knows.
int resolve_known(const char* path, target* t, entry_ref* ref) {
  if (const int r = resolve_in_gone_level(path, t); r <= 0) {
    if (r < 0) return -1;
    ref_of(path, *t, ref);
    return 0;
  }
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
  mode_t known_mode = 0;
  const int kept = planner_kept_directory(ref, &known_mode);
  if (kept >= 0) return change_mode_of_directory(kept, mode, known_mode);
  mode_t wanted;
  const int pinned_fd = planner_pinned_entry(ref);
  if (pinned_fd >= 0) {
    // The status came from this very handle: the change goes through it.
    return mode_to_set(t->status.st_mode, mode, &wanted) ? chmod_handle(pinned_fd, wanted) : 0;
  }
  if ((!t->dir || t->dir->pinned) && t->have_status && !t->must_be_directory &&
      !mode_to_set(t->status.st_mode, mode, &wanted))
    return 0;  // nothing to change, so nothing can land on the wrong file
  if (!t->dir || t->dir->pinned) return change_mode_pinned(t->dirfd, t->name, mode, t->must_be_directory);
  if (status_of(t) != 0) return -1;
  if (t->must_be_directory && !S_ISDIR(t->status.st_mode)) return fail_with_code(dos_code::no_such_file);
  return mode_to_set(t->status.st_mode, mode, &wanted) ? chmod_no_follow(t->dirfd, t->name, wanted) : 0;
}

// Whether the walk's call on t may use, or start, work ahead of it: only on
// an entry of a held directory, in a run the driver declared.
bool in_declared_walk(const target& t) { return declared_run && t.dir; }

// Work ahead starts only while the run goes on: a run asked to stop ends at
// the next entry the plain walk would come to, after the lines owed.
bool may_start_work_ahead() { return declared_run && !stop_requested(); }

int remove_entry(const char* path, int flags) {
  service_call call;
  target t;
  entry_ref ref;
  if (resolve_known(path, &t, &ref) != 0) return -1;
  const bool removing_run = declared_run == file_run::remove;
  int r;
  if (removing_run && in_declared_walk(t) && planner_take_done(t.dir, t.name)) {
    r = 0;
  } else if (t.must_be_directory && (status_of(&t) != 0 || !S_ISDIR(t.status.st_mode))) {
    r = t.have_status ? fail_with_code(dos_code::no_such_file) : -1;
  } else {
    planner_before_removal(t);
    r = remove_opening_up(t.dir, t.dirfd, t.name, flags);
    planner_after_removal();
  }
  if (const held_attribute_change* change = call.held_for(ref); r != 0 && change) {
    // The removal failed: the change held for it stands after all, taken
    // from the entry as it is now.
    const int code = error_code;
    t.have_status = false;
    change_attributes(&t, ref, change->mode);
    error_code = code;  // nobody looks at an attribute change's result
  }
  if (removing_run && in_declared_walk(t) && may_start_work_ahead())
    planner_work_after(t.dir, t.name, file_run::remove);
  return r;
}

// A run that names each entry, stopped at path (an entry of the innermost
// search): the entries from there on that work ahead did are gone, and the
// walk will not come to them, so their lines are written here, as the walk
// would have written them, in its order. Those still there get none.
void write_owed_lines(const char* path, const target& t) {
  const std::string_view whole(path);
  const std::string_view own(t.name);
  if (own.size() > whole.size() || whole.substr(whole.size() - own.size()) != own) return;
  const std::string_view directory = whole.substr(0, whole.size() - own.size());
  std::string line;
  try {
    planner_for_each_owed(t.dir, t.name, [&](const char* name) {
      line.assign(directory);
      line += name;
      con_print_path(line.c_str(), typed_length);
      con_printf("\n");
    });
  } catch (const std::bad_alloc&) {
    // No room for one more path: the stop still goes on, directories put back.
  }
}

// The innermost search as the last-directory memory compares it.
search_key innermost_search_key() {
  const held_dir* top = held_innermost();
  if (!top) return {};
  return {top->serial, held_key(), held_key_folded(), top->paths_declared};
}

// The pattern as a view: where the walk declared its paths, its declared
// beginning is not measured again.
std::string_view pattern_text(const char* pattern) {
  const held_dir* top = held_innermost();
  if (!top || !top->paths_declared) return pattern;
  return {pattern, top->key_length + std::strlen(pattern + top->key_length)};
}

int start_search(const char* pattern, find_record* record) {
  std::string_view dir;
  if (const int code = search_directory_of(pattern_text(pattern), &dir)) return fail_with_code(code);

  target t;
  entry_ref ref;
  std::string dos_path;
  bool in_search = false;
  const std::string* meant = last_dir_meant(dir, innermost_search_key(), &in_search);
  std::unique_ptr<held_dir> d;
  if (in_search) {
    // The entry of the innermost search that dos_stat just found.
    held_dir* top = held_innermost();
    d = planner_open_listed(top, meant->c_str());
    if (!d && held_handle(top) < 0) return -1;
    t.dirfd = top->fd;
    t.name = meant->c_str();
    t.dir = top;
    // The status dos_stat has just taken, if it is still known: only this
    // user may rename entries here, so the name still leads to that directory.
    if (!top->pinned) {
      ref.dir_serial = top->serial;
      ref.text = *meant;
      planner_recall_status(ref, &t);
    }
  } else {
    dos_path = meant ? *meant : std::string(dir);
    if (resolve_known(dos_path.c_str(), &t, &ref) != 0) return -1;
  }
  const bool status_known = in_search && t.have_status && S_ISDIR(t.status.st_mode);
  if (!d) d = held_open(t.dirfd, t.name, status_known ? &t.status : nullptr);
  if (!d) return -1;
  const bool nested = t.dir && t.dir == held_innermost();
  // Its key is the walk's spelling when it was named as the walk spells
  // paths: by the path dos_stat found it by outside any search, or by its
  // name in a level whose paths the walk declared.
  d->key_as_walked = meant && (in_search ? nested && t.dir->paths_declared : !t.dir);
  held_dir* search = d.get();
  held_dir* outer = nested ? t.dir : nullptr;
  held_push(std::move(d), nested ? std::string_view(t.name) : std::string_view(dos_path), nested);
  planner_search_opened(search, outer,
                        declared_run == file_run::remove && !each_entry_named && may_start_work_ahead());
  // Only a search that is held is the record's: one that could not be is gone.
  record->search = search;
  return find_next(record);
}

}  // namespace

// ------------------------------------------------------------ file services

void dos_declare_run(file_run run, bool entries_named) {
  declared_run = run;
  each_entry_named = entries_named;
}

void dos_declare_entry_paths(std::size_t path_length) {
  held_dir* top = held_innermost();
  if (!top || !planner_takes_declared_paths()) return;
  // Taken only where the key is the walk's own spelling, of that length.
  top->paths_declared = top->key_as_walked && path_length == top->key_length;
}

void dos_typed_spelling(const char* typed) {
  typed_length = std::strlen(typed);
  progress_operand(typed);
  typed_spelling_note(typed);
}

int dos_stat(const char* path, file_status* status) {
  return without_memory_fails([&] {
    service_call call;
    target t;
    entry_ref ref;
    const int r = resolve_known(path, &t, &ref);
    // Every visit starts here, before its line is printed: a signal stops the
    // run, after the lines of what work ahead did from here on.
    if (stop_requested()) {
      if (each_entry_named && r == 0 && t.dir) write_owed_lines(path, t);
      files_stop();
    }
    if (r != 0) {
      progress_entry();
      return -1;
    }
    mode_t mode;
    if (t.have_status || !in_declared_walk(t) || !planner_done_ahead(t.dir, t.name, &mode)) {
      // (An entry done ahead was counted when the planner did its work.)
      progress_entry();
      if (!t.have_status && t.dir && t.dir->pinned && declared_run == file_run::set_read_only &&
          planner_pin_entry(ref, &t) != 0)
        return -1;
      if (status_of(&t) != 0) return -1;
      mode = t.status.st_mode;
      if (t.must_be_directory && !S_ISDIR(mode)) return fail_with_code(dos_code::no_such_file);
      // A directory is walked one level deeper: near the end of the stack
      // that is refused as for want of memory, and the walk goes on.
      if (S_ISDIR(mode) && stack_guard_short()) return fail_with_code(dos_code::out_of_memory);
      planner_note_status(ref, t);
      call.keep();
    }
    status->mode = static_cast<std::uint16_t>(mode & 0xFFFF);
    if (S_ISDIR(mode)) last_dir_note(ref.dir_serial, ref.text);
    return 0;
  });
}

int dos_chmod(const char* path, unsigned mode) {
  return without_memory_fails([&] {
    service_call call;
    target t;
    entry_ref ref;
    if (resolve_known(path, &t, &ref) != 0) return -1;
    if (declared_run == file_run::remove) {
      held_change = held_attribute_change{std::move(ref), mode};
      call.keep();  // the removal that follows looks the entry up no more
      return 0;
    }
    if (!in_declared_walk(t)) return change_attributes(&t, ref, mode);
    const int r = planner_take_done(t.dir, t.name) ? 0 : change_attributes(&t, ref, mode);
    if (may_start_work_ahead()) planner_work_after(t.dir, t.name, *declared_run);
    return r;
  });
}

int dos_unlink(const char* path) {
  return without_memory_fails([&] { return remove_entry(path, 0); });
}

int dos_rmdir(const char* path) {
  return without_memory_fails([&] { return remove_entry(path, AT_REMOVEDIR); });
}

// ---------------------------------------------------------- directory search

int find_first(const char* pattern, unsigned /*attributes: every entry is found*/, find_record* record) {
  record->name = nullptr;
  record->search = nullptr;
  return without_memory_fails([&] {
    service_call call;
    return start_search(pattern, record);
  });
}

int find_next(find_record* record) {
  service_call call;
  held_dir* d = record->search;
  if (!d) return no_more_entries(record);
  const int r = hand_out_next(record, &d->next, d->contents.entries.size(),
                              [d](std::size_t i) { return d->contents.name_of(i); });
  // A walk inside a walk has every entry of this directory now, and visits
  // them in this order: the files before its first directory may be worked
  // on ahead of it.
  if (r == find_no_more && may_start_work_ahead() && d->nested && d == held_innermost())
    planner_work_from_start(d, *declared_run);
  return r;
}

void find_close(find_record* record) {
  held_dir* d = record->search;
  record->search = nullptr;
  record->name = nullptr;
  if (!d) return;
  // The directory's own line, change and removal come next: a signal stops
  // the run before them.
  if (stop_requested()) files_stop();
  service_call call;
  // The directory's handle is kept for its own change, which comes next.
  int fd = -1;
  entry_ref self;
  mode_t known_mode = 0;
  planner_search_closing(d);
  held_pop_through(d, &fd, &self, &known_mode);
  if (fd >= 0 && planner_keep_directory(fd, self, known_mode)) call.keep();
  else if (fd >= 0) ::close(fd);
}

// ------------------------------------------------------------ platform use

void files_startup() {
  held_set_spare_release(planner_release_spare_handle);
  if (const std::size_t handles = open_file_limit(); handles != 0) {
    // Keep some handles for everything that is not a held directory, and
    // the workers' share.
    const std::size_t share = planner_handle_share(handles);
    held_set_budget(handles > 64 ? handles - 32 - share : 16);
  } else {
    planner_handle_share(std::size_t{1} << 20);
    held_set_budget(std::size_t{1} << 20);
  }
}

void files_finish() {
  planner_finish();
  held_change.reset();  // its removal never came: nothing failed, nothing is made
  planner_forget();
  held_reset();
}

void files_stop() {
  files_finish();
  con_flush();
  end_by_signal();
}

void files_reset() {
  files_finish();
  held_set_spare_release(planner_release_spare_handle);
  declared_run.reset();
  each_entry_named = false;
  typed_length = 0;
  last_dir_forget();
  lookup_reset();
  planner_reset();
  dir_search_reset();
}

int open_for_reading(const char* path) {
  return without_memory_fails([&] {
    service_call call;
    target t;
    if (resolve(path, &t) != 0) return -1;
    // A FIFO opens at once instead of waiting for a writer: the reads wait
    // for one, and a signal ends that wait. The open file description is
    // this open's own, so its blocking mode is ours to set back.
    const int fd = openat(t.dirfd, t.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail_with_errno();
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      fail_with_errno();
      ::close(fd);
      return -1;
    }
    return fd;
  });
}
