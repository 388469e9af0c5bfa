// The growth measure: a worker's scheduler statistics over a few nodes at a
// time, and the pure rule that reads them.
#include "platform/posix/workers/growth_measure.h"

#include <cstdio>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

// Measured by each worker over a few nodes at a time: the time they took,
// less the CPU time it used and the time it waited for a processor, against
// that CPU time. Both come from one read of the thread's scheduler
// statistics per measure, not from a clock call before and after each node:
// the CPU time a worker spends idle between nodes is next to nothing. The
// calls wait when that time is many times the CPU time: over 8 nodes a remote
// or slow file system (1 ms a call) gave 34 to 94 times, while a local disk,
// whose workers also sleep on each other's locks and on discards, gave at
// most 9 (at the start of a run) and 17 on files with data: more workers
// there cost CPU for little or no gain. A measure also ends once its nodes
// have taken a while: on a slow file system a node of 50 files takes a tenth
// of a second, and eight of them before the first measure kept four workers
// on 20 such directories.
constexpr unsigned nodes_per_measure = 8;
constexpr std::int64_t measure_after_ns = 20 * 1000 * 1000;
constexpr std::int64_t waiting_per_cpu = 24;

std::int64_t monotonic_ns() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

bool read_sched_times(sched_times* t) {
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[96];
  const ssize_t n = read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  long long on_cpu = 0, runnable = 0;
  if (std::sscanf(text, "%lld %lld", &on_cpu, &runnable) != 2) return false;
  t->on_cpu = on_cpu;
  t->runnable = runnable;
  return true;
}

bool measure_is_due(unsigned nodes, std::int64_t wall_ns) {
  return nodes >= nodes_per_measure || wall_ns >= measure_after_ns;
}

bool calls_mostly_wait(std::int64_t wall_ns, const sched_times& before, const sched_times& now) {
  const std::int64_t cpu = now.on_cpu - before.on_cpu;
  return wall_ns - cpu - (now.runnable - before.runnable) > waiting_per_cpu * cpu;
}

growth_measure::growth_measure(bool wanted) { measuring_ = wanted && read_sched_times(&before_); }

void growth_measure::node_starts() {
  if (measuring_) node_started_ = monotonic_ns();
}

bool growth_measure::node_ends() {
  if (!measuring_) return false;
  wall_ += monotonic_ns() - node_started_;
  if (!measure_is_due(++nodes_, wall_)) return false;
  sched_times now;
  measuring_ = read_sched_times(&now);
  const bool waits = measuring_ && calls_mostly_wait(wall_, before_, now);
  if (measuring_) before_ = now;
  wall_ = 0;
  nodes_ = 0;
  return waits;
}
