// Inside the planner only: what its other parts ask of work ahead of the walk
// (the stretch of files done at once, in inode order, and the typing of
// entries a listing gave no types).
#pragma once

#include <cstddef>
#include <dirent.h>
#include <sys/types.h>

#include "platform/posix/held_dirs.h"

// What a stretch may cover: an entry known to be no directory.
constexpr bool type_known_not_directory(unsigned char type) { return type != DT_UNKNOWN && type != DT_DIR; }

// Where the listing gave no types, types the entries of d from entry from
// on, a slice at a time, from their status (never through a link).
void type_slice(held_dir* d, std::size_t from);

// Whether name of d was done in the stretch: true with its listed type in *mode.
bool work_ahead_done(held_dir* d, const char* name, mode_t* mode);

// The same, for the walk's own call on it, after which it is the walk's: true once.
bool work_ahead_take(held_dir* d, const char* name);

// Forgets the stretch.
void work_ahead_reset();
