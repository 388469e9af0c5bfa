// Scratch space: short-lived pieces carved from one block used as a ring.
#pragma once

#include <cstddef>

// n >= 1 bytes, not cleared. Never none: out of memory ends the run with status 1.
// Pieces handed out earlier may be overwritten by later ones, or moved when the
// block has to grow.
char* qspace(std::size_t n);

// A copy of s in the scratch space.
char* qspace_copy(const char* s);

// A copy of s followed by room for extra more bytes.
char* qspace_copy_extra(const char* s, std::size_t extra);
