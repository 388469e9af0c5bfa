// The pool's shared state and what every thread does with it under the
// lock: room, wake-ups, the walk's wait.
#include "platform/posix/workers/worker_pool.h"

#include <algorithm>
#include <sched.h>
#include <unistd.h>

#include "platform/interruption.h"
#include "platform/posix/workers/work_node.h"

// Defines the pool state shared by the walk and the workers, and decides who is woken when it
// changes. Before sleeping, the walk records its node in walk_waits_for, which pool_wake_walk
// compares with the changed node and its ancestors. Wake-ups and waits require the pool's lock.
worker_pool the_pool;


bool pool_stopping() { return the_pool.quitting || stop_requested(); }

bool pool_has_room() {
  the_pool.lock.assert_held();
  return the_pool.outstanding < max_outstanding && the_pool.entries_held < max_entries_held;
}

void pool_wake_workers() {
  the_pool.lock.assert_held();
  if (the_pool.queue.empty() || !pool_has_room() || the_pool.idle == 0) return;
  // The room check above keeps this subtraction from wrapping. With 10 queued and 4094 of 4096
  // outstanding, startable is 2, so five idle workers get two single wake-ups.
  const std::size_t startable = std::min(the_pool.queue.size(), max_outstanding - the_pool.outstanding);
  if (startable >= the_pool.idle) {
    the_pool.work_ready.notify_all();
    return;
  }
  for (std::size_t i = 0; i < startable; ++i) the_pool.work_ready.notify_one();
}

void pool_wake_walk(const work_node* n) {
  the_pool.lock.assert_held();
  if (!the_pool.walk_waits_for) return;
  for (const work_node* m = n; m; m = m->up) {
    if (m == the_pool.walk_waits_for) {
      the_pool.walk_wakes.notify_one();
      return;
    }
  }
}

void pool_walk_waits(const work_node* n) {
  the_pool.lock.assert_held();
  the_pool.walk_waits_for = n;
  // No condition is rechecked here and a wake-up may be spurious, so the caller must look at the
  // node again.
  the_pool.lock.wait(the_pool.walk_wakes);
  the_pool.walk_waits_for = nullptr;
}

bool pool_walk_waits_a_while(const work_node* n) {
  the_pool.lock.assert_held();
  the_pool.walk_waits_for = n;
  const bool woken = the_pool.lock.wait_for(the_pool.walk_wakes, walk_looks_up_every);
  the_pool.walk_waits_for = nullptr;
  return woken;
}

std::size_t pool_processors() {
  cpu_set_t cpus;
  // An affinity mask of 32 processors gives 8 when max_workers is 8.
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::clamp<std::size_t>(CPU_COUNT(&cpus), 1, max_workers);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(online), 1, max_workers) : 1;
}
