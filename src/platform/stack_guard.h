// Inside the platform layer only: the end of the walking thread's stack. The
// walk recurses once per directory level; near the end of its stack a status
// query fails with code 12 ("Not enough core") instead of running into it, so
// the walk reports that path and goes on.
#pragma once

#include <cstddef>
#include <cstdint>

// Notes the lowest address the running thread's stack may reach; set by the
// start-up before the driver runs. Until then, or after 0, nothing is ever short.
void stack_guard_set(std::uintptr_t lowest);

// True when the calling thread has less than a safe margin of stack left.
bool stack_guard_short();

// The bytes of stack the calling thread has before it is short (SIZE_MAX when
// nothing was set): how many levels the walk can still go deeper.
std::size_t stack_guard_room();
