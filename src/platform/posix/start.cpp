// The process's entry: runs the command driver on a thread whose stack is as
// large as the host allows. The walk recurses once per directory level, and a
// tree may be as deep as its file system lets it be; the stack is address
// space reserved without committing memory, so only the levels actually
// walked cost memory. The first thread only waits: the walk and its output
// stay one thread, and the driver ends the process itself.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/posix/host_facts.h"
#include "platform/process.h"
#include "platform/stack_guard.h"

namespace {

constexpr std::size_t largest_stack = std::size_t{64} << 30;
constexpr std::size_t smallest_stack = std::size_t{4} << 20;

struct driver_start {
  int argc;
  char** argv;
  sigset_t signals;  // the process's signal mask, for the driver's thread
  int status = 0;
};

void* run_driver(void* arg) {
  auto* start = static_cast<driver_start*>(arg);
  // Signals reach this thread as they reached the process: the waiting
  // thread keeps them blocked, so a handler always runs beside the walk.
  pthread_sigmask(SIG_SETMASK, &start->signals, nullptr);
  start->status = kavrin::main(start->argc, start->argv);
  return nullptr;
}

// The request starts below any address-space limit (leaving most of it to the
// heap) and halves until the host grants it: a host that counts reserved
// memory, or a tight limit, still gets a stack that works.
void* reserve_stack(std::size_t* size) {
  std::size_t request = largest_stack;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur / 4 < request)
    request = static_cast<std::size_t>(limit.rlim_cur / 4);
  for (; request >= smallest_stack; request /= 2) {
    void* stack = mmap(nullptr, request, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                       -1, 0);
    if (stack != MAP_FAILED) {
      *size = request;
      return stack;
    }
  }
  return nullptr;
}

// The kernel grows a process's table of handles by doubling it, and once the
// process has a second thread each growth waits for every processor to pass
// a quiescent point: tens of milliseconds, five times over for a chain of a
// few thousand levels, which holds a handle per level. The table is grown
// here, while this is the only thread, to what such a chain takes (or the
// limit, raised as the driver will raise it); deeper trees grow it further
// as they need. It costs the kernel 8 bytes a handle, and no handle is kept.
constexpr std::size_t handles_grown_at_start = 4096;

void grow_handle_table() {
  const std::size_t limit = open_file_limit();
  const std::size_t want = limit == 0 ? handles_grown_at_start : std::min(limit, handles_grown_at_start);
  if (want <= 64) return;  // the table a process starts with
  // A copy of any open standard handle, numbered want - 1, makes the table that large.
  for (int fd = 0; fd <= 2; ++fd) {
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(want - 1));
    if (high >= 0) {
      close(high);
      return;
    }
  }
}

// Runs the driver on a reserved stack; false (nothing run) if the host gives none.
bool run_on_reserved_stack(driver_start* start) {
  std::size_t size = 0;
  char* stack = static_cast<char*>(reserve_stack(&size));
  if (!stack) return false;
  // A page that faults below the stack, should anything ever pass the guard.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  mprotect(stack, page, PROT_NONE);

#ifdef M_ARENA_MAX
  // One thread allocates: it shares the process's heap rather than reserving
  // an arena of its own, which an address-space limit may refuse (the C
  // library then maps a page for every small block).
  mallopt(M_ARENA_MAX, 1);
#endif
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    munmap(stack, size);
    return false;
  }
  bool started = false;
  sigset_t all;
  sigfillset(&all);
  pthread_t thread;
  if (pthread_attr_setstack(&attr, stack + page, size - page) == 0) {
    stack_guard_set(reinterpret_cast<std::uintptr_t>(stack + page));
    pthread_sigmask(SIG_BLOCK, &all, &start->signals);
    started = pthread_create(&thread, &attr, run_driver, start) == 0;
    if (!started) pthread_sigmask(SIG_SETMASK, &start->signals, nullptr);
  }
  pthread_attr_destroy(&attr);
  if (!started) {
    stack_guard_set(0);
    munmap(stack, size);
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

// Without a reserved stack the driver runs here, guarded by this thread's own limits.
void guard_this_thread() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* lowest = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &lowest, &size) == 0) stack_guard_set(reinterpret_cast<std::uintptr_t>(lowest));
  pthread_attr_destroy(&attr);
}

// A placeholder for a closed standard handle, numbered 3 or more: for
// standard input a pipe's write end whose reader is gone (a read fails with
// EBADF, and a wait for input ends at once), for output a pipe's read end
// whose writer is gone (a write fails with EBADF). -1 if none can be made.
int placeholder(bool for_input) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  const int kept = fcntl(ends[for_input ? 1 : 0], F_DUPFD_CLOEXEC, 3);
  close(ends[0]);
  close(ends[1]);
  return kept;
}

// A standard handle closed when the process starts stays closed to kavrin's
// reads and writes, but its number is taken: otherwise the first directory,
// names file or wake-up pipe opened would get it, and standard input or
// output would be that. (/dev/null may not exist; a pipe always does.)
void hold_closed_standard_handles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = placeholder(fd == 0);
    if (held < 0) continue;
    dup2(held, fd);
    close(held);
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_handles();  // before anything opens a descriptor
  grow_handle_table();  // before any thread: a runtime linked in may start threads of its own
  driver_start start{argc, argv, {}};
  if (run_on_reserved_stack(&start)) return start.status;
  guard_this_thread();
  return kavrin::main(argc, argv);
}
