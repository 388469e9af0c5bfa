// Inside the platform layer only: the one way every file service meets a
// failed allocation, on either host.
#pragma once

#include <new>

#include "platform/host_errors.h"
#include "platform/error_code.h"

// Runs a file service's body. A body that finds no memory (for the names and
// buffers of its lookup, or anything it keeps) fails with code 12, as DOS said
// "not enough core", instead of ending the program. undo runs first and drops
// what the host had half-done; it must not allocate. Whatever the body holds
// goes with its scope, so it keeps its handles in owners that close them.
template <typename Body, typename Undo>
int without_memory_fails(Body body, Undo undo) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    undo();
    return fail_with_code(dos_code::out_of_memory);
  }
}

template <typename Body>
int without_memory_fails(Body body) {
  return without_memory_fails(body, [] {});
}
