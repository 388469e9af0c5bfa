// The measure by which a worker whose host calls mostly wait (a slow or
// remote file system) asks for one more worker.
#pragma once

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
