// Inside the planner only: the types of entries a listing gave none, which
// work ahead and the hand-out both need before they can tell files from
// directories.
#pragma once

#include <cstddef>
#include <dirent.h>

#include "platform/posix/held_dirs.h"

// An entry known to be no directory: what a stretch may cover.
constexpr bool type_known_not_directory(unsigned char type) { return type != DT_UNKNOWN && type != DT_DIR; }

// Where the listing gave no types, types the entries of d from entry from
// on, a slice at a time, from their status (never through a link).
void type_slice(held_dir* d, std::size_t from);
