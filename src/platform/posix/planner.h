// Inside the platform layer only: every way in which the file services' host
// calls differ from the walk's plain order (made at once, in order, from no
// cache) lives behind these calls. Built with KAVRIN_PLAIN_FILE_SERVICES they
// do nothing, and that build is the reference the fast one is compared with.
#pragma once

#include <string_view>
#include <sys/types.h>

#include "platform/files.h"

struct host_search;
using held_dir = host_search;
struct target;
struct entry_ref;

void planner_declare_run(file_run run);

// Work ahead of the walk. Asked by dos_stat about an entry of a held
// directory: true with the entry's mode when the planner has already made
// the run's removal or attribute change of it (its type is the one the
// directory read gave).
bool planner_status_of_entry(held_dir* d, const char* name, mode_t* mode);

// Whether the entry name of d, or one after it in d, was done ahead and the
// walk has yet to show it: a run that is asked to stop still goes on to them.
bool planner_owes_work_ahead(held_dir* d, const char* name);

// Asked by the removal or attribute change of an entry of a held directory:
// true when the planner made it already (and it succeeded). Answered once.
bool planner_take_done(held_dir* d, const char* name, bool removal);

// The status dos_stat just took of an entry, for the calls on the same entry
// that follow it with nothing changed in between. Outside a walk the lookup
// is kept too: planner_recall_lookup answers for the path before any lookup.
void planner_note_status(const entry_ref& ref, const target& t);
bool planner_recall_status(const entry_ref& ref, target* t);
bool planner_recall_lookup(const char* path, target* t);

// In a run that sets the read-only attribute, the status of an entry of a
// directory others may change is taken through an O_PATH handle on the entry,
// kept with the status for the change that follows (no second lookup).
// planner_pin_entry fills t->status that way, or does nothing (0); -1 with
// error_code if the entry cannot be opened. planner_pinned_entry gives the
// handle for ref, or -1.
int planner_pin_entry(const entry_ref& ref, target* t);
int planner_pinned_entry(const entry_ref& ref);
void planner_forget_status();

// The first name in bytewise order of the directory dirfd that equals
// component without regard to ASCII case. 0, or -1 with error_code.
int planner_first_name_ignoring_case(int dirfd, std::string_view component, std::string* out);

// The handle of a directory whose search just ended, kept for the attribute
// change the walk makes of that directory next. planner_keep_directory takes
// fd (true) or leaves it to the caller; planner_kept_directory gives it for
// that directory, or -1; planner_release_directory closes it.
bool planner_keep_directory(int fd, const entry_ref& dir);
int planner_kept_directory(const entry_ref& dir);
void planner_release_directory();

// kavrin's own removal of a looked-up (not walked) entry: before and after.
void planner_before_removal(const target& t);
void planner_after_removal(const target& t, bool removed);

// Closes one handle the planner holds only to save work (an entry's pinned
// handle, a directory kept for its change), never keep_fd, when handles run
// out. True if one was closed.
bool planner_release_spare_handle(int keep_fd);

void planner_reset();
