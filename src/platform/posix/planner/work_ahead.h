// Inside the planner only: what its other parts ask of work ahead of the walk
// (the stretch of files done at once, in inode order).
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "platform/posix/held_dirs.h"

// Whether name of d was done in the stretch: true with its listed type in *mode.
bool work_ahead_done(held_dir* d, const char* name, mode_t* mode);

// The same, for the walk's own call on it, after which it is the walk's: true once.
bool work_ahead_take(held_dir* d, const char* name);

// Forgets the stretch.
void work_ahead_reset();
