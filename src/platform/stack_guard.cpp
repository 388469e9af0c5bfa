// The stack guard: compares the caller's frame with the end of its stack.
#include "platform/stack_guard.h"

#include <cstddef>
#include <cstdint>

namespace {

// Room kept for the deepest service call below a walk level, with its output
// and error report, even in sanitizer builds whose frames are several times larger.
constexpr std::size_t margin = std::size_t{256} << 10;

std::uintptr_t lowest_safe = 0;  // 0 while the start-up has set nothing

}  // namespace

void stack_guard_set(std::uintptr_t lowest) { lowest_safe = lowest != 0 ? lowest + margin : 0; }

bool stack_guard_short() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return lowest_safe != 0 && here < lowest_safe;
}

std::size_t stack_guard_room() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (lowest_safe == 0) return SIZE_MAX;
  return here > lowest_safe ? here - lowest_safe : 0;
}
