// The process's entry on Windows: runs the command driver on a thread whose
// stack reservation is as large as the host grants. The walk recurses once
// per directory level; reserved pages cost address space, not memory, until
// the walk reaches them. The first thread only waits: the walk and its
// output stay one thread, and the driver ends the process itself.
#include <windows.h>

#include <cstdint>

#include "platform/process.h"
#include "platform/stack_guard.h"

namespace {

#ifdef _WIN64
constexpr SIZE_T largest_stack = SIZE_T{64} << 30;
#else
constexpr SIZE_T largest_stack = SIZE_T{256} << 20;
#endif
constexpr SIZE_T smallest_stack = SIZE_T{4} << 20;
// What the thread's first frames and the system's guard pages take of the reservation.
constexpr SIZE_T stack_slack = SIZE_T{64} << 10;

struct driver_start {
  int argc;
  char** argv;
  SIZE_T reserve;
  int status;
};

DWORD WINAPI run_driver(void* arg) {
  auto* start = static_cast<driver_start*>(arg);
  const auto top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  stack_guard_set(top - (start->reserve - stack_slack));
  start->status = kavrin::main(start->argc, start->argv);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  driver_start start{argc, argv, 0, 0};
  // Halving the request until it is granted: a 32-bit process or a crowded
  // address space still gets a stack that works.
  for (SIZE_T reserve = largest_stack; reserve >= smallest_stack; reserve /= 2) {
    start.reserve = reserve;
    HANDLE thread = CreateThread(nullptr, reserve, run_driver, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread != nullptr) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
      return start.status;
    }
  }
  return kavrin::main(argc, argv);
}
