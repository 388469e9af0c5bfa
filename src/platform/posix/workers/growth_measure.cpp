// The growth measure: a worker's scheduler statistics over a few nodes at a
// time, and the pure rule that reads them.
#include "platform/posix/workers/growth_measure.h"

#include <algorithm>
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

// The owner's unlinks in a stretch it shares with threads beside it (the
// walk's, or a worker's), measured the same way, a few hundred at a time. On
// a file with data on a disk that discards, an unlink waits off the processor
// several times as long as it computes, and not while holding the
// directory's lock: one thread more for each time the wait covers the
// computing keeps that lock busy through the waits.
// On one directory of 40,000 files of 1 KiB, the walk and one thread beside
// it, the wait over 1,024 unlinks was 1.7 to 5.4 times the CPU time; on
// empty files -0.2 to 0.3 (1.4 at most over a thread's first 256, which
// include its start). More threads then spin on the lock: empty files keep
// one beside the walk.
constexpr std::size_t unlinks_per_measure = 512;
constexpr std::int64_t unlinks_measure_after_ns = 20 * 1000 * 1000;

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

bool unlinks_measure_is_due(std::size_t unlinks, std::int64_t wall_ns) {
  return unlinks >= unlinks_per_measure || wall_ns >= unlinks_measure_after_ns;
}

std::size_t side_threads_for(std::int64_t wall_ns, const sched_times& before, const sched_times& now,
                             std::size_t most) {
  const std::int64_t cpu = now.on_cpu - before.on_cpu;
  const std::int64_t wait = wall_ns - cpu - (now.runnable - before.runnable);
  if (most <= 1 || wait <= 0) return 1;
  if (cpu <= 0) return most;  // nothing but waits
  return static_cast<std::size_t>(std::clamp<std::int64_t>(wait / cpu, 1, static_cast<std::int64_t>(most)));
}

unlink_measure::unlink_measure(bool wanted) {
  measuring_ = wanted && read_sched_times(&before_);
  if (measuring_) started_ = monotonic_ns();
}

std::size_t unlink_measure::unlinked(std::size_t most) {
  if (!measuring_) return 0;
  const std::int64_t now_ns = monotonic_ns();
  if (!unlinks_measure_is_due(++unlinks_, now_ns - started_)) return 0;
  sched_times now;
  measuring_ = read_sched_times(&now);
  if (!measuring_) return 0;
  const std::size_t wanted = side_threads_for(now_ns - started_, before_, now, most);
  before_ = now;
  started_ = now_ns;
  unlinks_ = 0;
  return wanted;
}
