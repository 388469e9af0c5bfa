// The measure by which a worker whose host calls mostly wait (a slow or
// remote file system) asks for one more worker, and by which the walk (or a
// worker), in a long stretch of files, asks for more threads beside it.
#pragma once

#include <cstddef>
#include <cstdint>

// The time a thread has run on a processor and waited for one, in ns.
struct sched_times {
  std::int64_t on_cpu = 0;
  std::int64_t runnable = 0;
};

// The calling thread's, from /proc/thread-self/schedstat; false where the
// host does not keep them.
bool read_sched_times(sched_times* t);

// Whether a measure is due after nodes nodes that took wall_ns in all.
bool measure_is_due(unsigned nodes, std::int64_t wall_ns);

// Whether calls waited, over a measure whose nodes took wall_ns while the
// thread's times went from before to now: the time not spent on a processor
// or waiting for one (a loaded machine is no reason for more threads) is
// many times the processor time.
bool calls_mostly_wait(std::int64_t wall_ns, const sched_times& before, const sched_times& now);

// One worker's measure, node after node.
class growth_measure {
 public:
  // wanted: the pool may grow at all; otherwise no clock is read.
  explicit growth_measure(bool wanted);
  void node_starts();
  // Whether the node just ended closes a measure that says calls wait.
  bool node_ends();

 private:
  bool measuring_ = false;
  sched_times before_;
  std::int64_t wall_ = 0;  // in the nodes of this measure
  std::int64_t node_started_ = 0;
  unsigned nodes_ = 0;
};

// Whether a measure of an owner's unlinks is due after unlinks of them that
// took wall_ns in all.
bool unlinks_measure_is_due(std::size_t unlinks, std::int64_t wall_ns);

// How many threads beside its owner (the walk, or a worker) a stretch's
// unlinks call for, from a measure of the owner's own that took wall_ns while its times went from
// before to now: as many as the times their wait (neither on a processor nor
// waiting for one) covers the time they computed, one at least and most at
// most.
std::size_t side_threads_for(std::int64_t wall_ns, const sched_times& before, const sched_times& now,
                             std::size_t most);

// An owner's measure of its own unlinks in a stretch it shares.
class unlink_measure {
 public:
  // wanted: more threads may be had at all; otherwise no clock is read.
  explicit unlink_measure(bool wanted);
  // After each of the owner's unlinks: 0, or once a measure closes, how many
  // threads beside it the measure calls for (side_threads_for).
  std::size_t unlinked(std::size_t most);

 private:
  bool measuring_ = false;
  sched_times before_;
  std::int64_t started_ = 0;
  std::size_t unlinks_ = 0;
};
