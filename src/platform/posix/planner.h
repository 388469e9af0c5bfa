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

void planner_declare_run(file_run run);

// Ahead-of-time removal. Asked by dos_stat about an entry of a held
// directory in a removing run: true with the entry's mode when the planner
// has removed it already (its type is the one the directory read gave).
bool planner_status_of_entry(held_dir* d, const char* name, mode_t* mode);

// Asked by a removal of an entry of a held directory: true when the planner
// removed that entry already (then the removal succeeded). Answered once.
bool planner_take_removed(held_dir* d, const char* name);

// The status and lookup dos_stat just made of path, for the calls on the same
// path that follow it with nothing changed in between.
void planner_note_status(const char* path, const target& t);
bool planner_recall_status(const char* path, target* t);
void planner_forget_status();

// The first name in bytewise order of the directory dirfd that equals
// component without regard to ASCII case. 0, or -1 with error_code.
int planner_first_name_ignoring_case(int dirfd, std::string_view component, std::string* out);

// kavrin's own removal of a looked-up (not walked) entry: before and after.
void planner_before_removal(const target& t);
void planner_after_removal(const target& t, bool removed);

void planner_reset();
