// The pool's threads and their loop: wait for a node, run it without the
// lock, and, where host calls mostly wait, add a worker.
#include "platform/posix/workers/worker_pool.h"

#include <algorithm>
#include <exception>
#include <sched.h>
#include <unistd.h>

#include "platform/interruption.h"
#include "platform/posix/dir_search.h"
#include "platform/posix/host_facts.h"
#include "platform/posix/workers/growth_measure.h"
#include "platform/posix/workers/node_work.h"
#include "platform/posix/workers/signals_blocked.h"
#include "platform/posix/workers/work_node.h"

worker_pool the_pool;

namespace {

void work();

// Starts one more worker; false if none could be started.
bool add_worker() REQUIRES(the_pool.lock) {
  the_pool.lock.assert_held();
  try {
    the_pool.threads.emplace_back(work);
    return true;
  } catch (const std::exception&) {
    return false;  // fewer workers: the walk takes back what nobody starts
  }
}

// The next node for this worker, now running; none once the pool quits.
work_node* next_node() REQUIRES(the_pool.lock) {
  the_pool.lock.assert_held();
  while (!the_pool.quitting && (the_pool.queue.empty() || !pool_has_room())) {
    ++the_pool.idle;
    the_pool.lock.wait(the_pool.work_ready);
    --the_pool.idle;
  }
  if (the_pool.quitting) return nullptr;
  work_node* n = *the_pool.queue.begin();
  the_pool.queue.erase(the_pool.queue.begin());
  n->state = node_state::running;
  ++the_pool.outstanding;
  return n;
}

// Whether one more worker would have queued work to start.
bool may_grow() REQUIRES(the_pool.lock) {
  return !the_pool.quitting && the_pool.threads.size() < the_pool.most_workers && the_pool.queue.size() > 1;
}

void work() {
  dir_search_small_buffer();
  growth_measure measure(fixed_workers == 0);
  workers_lock l(the_pool.lock);
  while (work_node* n = next_node()) {
    l.unlock();
    measure.node_starts();
    run_node(n);
    const bool waits = measure.node_ends();
    l.lock();
    if (waits && may_grow()) add_worker();
  }
}

}  // namespace

bool pool_stopping() { return the_pool.quitting || stop_requested(); }

bool pool_has_room() {
  the_pool.lock.assert_held();
  return the_pool.outstanding < max_outstanding && the_pool.entries_held < max_entries_held;
}

void pool_wake_workers() {
  the_pool.lock.assert_held();
  if (the_pool.queue.empty() || !pool_has_room() || the_pool.idle == 0) return;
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
  the_pool.lock.wait(the_pool.walk_wakes);
  the_pool.walk_waits_for = nullptr;
}

std::size_t pool_processors() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::clamp<std::size_t>(CPU_COUNT(&cpus), 1, max_workers);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(online), 1, max_workers) : 1;
}

void pool_start_workers() {
  the_pool.lock.assert_held();
  if (!the_pool.threads.empty()) return;
  host_facts_look_up();  // the workers' checks read them, never look them up
  const signals_blocked blocked;
  // As many as processors to start with, but no more than four: on a local
  // disk a fifth worker removed no faster, and each one more spent more
  // processor time fighting the others for the lock and the file system's
  // own locks (with 15 processors, 15 workers took 1.45 times the CPU of one
  // thread on 20,000 empty files, four 1.12 times, and four were faster).
  // Waiting calls add more, up to four per processor and eight in all: on a
  // local disk whose removals wait for discards, more than four per
  // processor removed no faster and cost more processor time and memory; on
  // the slow stand-in file system 16 removed no faster than eight and took
  // more processor time.
  const std::size_t cpus = pool_processors();
  const std::size_t start = fixed_workers ? fixed_workers : std::min(cpus, most_at_start);
  the_pool.most_workers = std::min(max_workers, 4 * (fixed_workers ? fixed_workers : cpus));
  for (std::size_t i = start; i > 0 && add_worker(); --i) {
  }
}
