// The pool of worker threads: its queue of nodes, its threads, its limits,
// and the one lock that guards them and every node's shared fields.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <set>
#include <thread>
#include <vector>

#include "platform/posix/workers/thread_annotations.h"

struct work_node;

// The limits (each file its own copy: the tests of the eager build include
// this header without its definition, and ask the pool for none of them).
#ifdef KAVRIN_EAGER_WORKERS
// Small trees reach every path: two workers, two nodes at a time, two
// children of a node at a time.
constexpr std::size_t max_outstanding = 2;
constexpr std::size_t fixed_workers = 2;
constexpr std::size_t max_workers = 16;
constexpr std::size_t child_window = 2;
#else
// Nodes started and not yet taken over by the walk, and the entries their
// listings hold: the memory the work ahead may take beyond the walk's own.
// A walk held in one large directory has the workers go on with the many
// small ones around it (a node_modules has some thousands), their records
// kept until it comes: a node's few hundred bytes, and its entries, which
// max_entries_held bounds.
constexpr std::size_t max_outstanding = 4096;
constexpr std::size_t fixed_workers = 0;  // as many as processors (four at most), more while calls wait
constexpr std::size_t max_workers = 8;
// Subdirectories of one node made into nodes and not yet released by the
// walk (each costs a few hundred bytes until then): the walk makes the next
// ones as it releases these.
constexpr std::size_t child_window = 32;
#endif
constexpr std::size_t most_at_start = 4;
// A walk waiting for a node wakes this often to hand out more elsewhere.
constexpr std::chrono::milliseconds walk_looks_up_every{20};
constexpr std::size_t max_entries_held = std::size_t{1} << 18;
// Below the walk's directory that handed it out, no node is made deeper than
// this: the walk's stack must reach every level a worker removes.
constexpr int max_node_depth = 64;

// The queue's order: the walk's, so that workers start where it comes next.
struct by_walk_order {
  bool operator()(const work_node* a, const work_node* b) const;
};

struct worker_pool {
  workers_mutex lock;
  std::condition_variable work_ready;  // workers wait here
  std::condition_variable walk_wakes;  // the walk waits here
  // Workers waiting for work: a change wakes as many as it gives work to, not
  // every one of them (which then only fight over the lock and sleep again).
  std::size_t idle GUARDED_BY(lock) = 0;
  // The node the walk waits on, if it does: only news of it or of a node
  // below it wakes the walk.
  const work_node* walk_waits_for GUARDED_BY(lock) = nullptr;
  std::set<work_node*, by_walk_order> queue GUARDED_BY(lock);
  std::vector<std::thread> threads GUARDED_BY(lock);
  std::size_t most_workers GUARDED_BY(lock) = 0;  // this run's bound, set when they start
  std::size_t outstanding GUARDED_BY(lock) = 0;  // running, or settled with contents the walk has not taken
  std::size_t entries_held GUARDED_BY(lock) = 0;  // in those contents
  // Set under the lock; read without it between a worker's host calls, so
  // that a stop ends a node's work at its next call.
  std::atomic<bool> quitting{false};
  // Tests: every listing a worker reads is as a file system that gives no
  // types. Set before nodes are queued.
  std::atomic<bool> listings_untyped{false};
};

extern worker_pool the_pool;

// The run stops: the workers are told to, or a signal asked for a stop.
bool pool_stopping();

// Whether a worker may start one more node: the memory limits allow.
bool pool_has_room() REQUIRES(the_pool.lock);

// Wakes the workers that can now start a node.
void pool_wake_workers() REQUIRES(the_pool.lock);

// Something about n changed: wakes the walk if it waits on n or above it.
void pool_wake_walk(const work_node* n) REQUIRES(the_pool.lock);

// The walk waits once for news of n (or of a node below it).
void pool_walk_waits(const work_node* n) REQUIRES(the_pool.lock);
// The same, for a while at most: false if nothing woke it meanwhile.
bool pool_walk_waits_a_while(const work_node* n) REQUIRES(the_pool.lock);

// The processors this process may run on, 1 to max_workers.
std::size_t pool_processors();
