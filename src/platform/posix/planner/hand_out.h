// Inside the planner only: what work ahead asks of the hand-out of
// subdirectories to the worker threads, and how the walk's questions about
// an entry are answered from the workers' record.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "platform/posix/held_dirs.h"

// Whether the workers did entry k of d (a directory they listed).
bool hand_out_did(const held_dir* d, std::size_t k);

// Work ahead is about to type d's entries from entry from on: subdirectories
// not handed out for want of a type are handed out once typed.
void hand_out_before_typing(held_dir* d, std::size_t from);

// Whether the workers did name of d: true with its type and permissions in
// *mode (waits for a directory a worker is on).
bool hand_out_done(held_dir* d, const char* name, mode_t* mode);

// The same, for the walk's removal of name, after which it is the walk's:
// true once, if the workers removed it.
bool hand_out_take(held_dir* d, const char* name);

// The walk is held (in a long stretch of files, or waiting for a node a
// worker is on): the directories it is inside hand their next subdirectories
// to the workers as those handed out before are done, rather than once the
// walk comes on.
void hand_out_while_held();

// Stops the workers (planner_finish) and starts the count of operands afresh.
void hand_out_reset();
