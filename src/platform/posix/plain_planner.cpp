// The plain planner, linked into the reference build in place of every file
// of planner/: nothing is done ahead, nothing remembered from one call for
// the next, and every case-blind lookup scans the directory. The services
// then make each host call when the walk asks for it, in its order: what the
// fast build prints and leaves is judged against this.
#include "platform/posix/planner.h"

#include "platform/posix/dir_search.h"

void planner_work_from_start(held_dir*, file_run) {}
void planner_work_after(held_dir*, const char*, file_run) {}
bool planner_done_ahead(held_dir*, const char*, mode_t*) { return false; }
bool planner_take_done(held_dir*, const char*) { return false; }
void planner_for_each_owed(held_dir*, const char*, const std::function<void(const char*)>&) {}

void planner_search_opened(held_dir*, held_dir*, bool) {}
void planner_search_closing(const held_dir*) {}
std::unique_ptr<held_dir> planner_open_listed(held_dir*, const char*) { return nullptr; }
bool planner_level_gone(const held_dir*) { return false; }
std::size_t planner_handle_share(std::size_t) { return 0; }
void planner_finish() {}

void planner_note_status(const entry_ref&, const target&) {}
bool planner_recall_status(const entry_ref&, target*) { return false; }
bool planner_recall_lookup(const char*, target*) { return false; }
int planner_pin_entry(const entry_ref&, target*) { return 0; }
int planner_pinned_entry(const entry_ref&) { return -1; }
bool planner_keep_directory(int, const entry_ref&, mode_t) { return false; }
int planner_kept_directory(const entry_ref&, mode_t*) { return -1; }
void planner_forget() {}
bool planner_release_spare_handle(int) { return false; }

bool planner_takes_declared_paths() { return false; }

int planner_first_name_ignoring_case(int dirfd, std::string_view component, std::string* out) {
  return first_name_ignoring_case(dirfd, component, out);
}

void planner_before_removal(const target&) {}
void planner_after_removal() {}
void planner_reset() {}
