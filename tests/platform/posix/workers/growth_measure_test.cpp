// The growth measure's rules: more workers only where calls wait far longer
// than they compute, more threads beside the walk as its unlinks' waits cover
// their computing, never for a loaded machine's waits for a processor.
#include "platform/posix/workers/growth_measure.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace {

// Checks how a thread's wall time and its scheduler times become a decision about more threads.
// Fixed readings go to the deciding functions first, with waiting taken as the wall time less what
// on-CPU and runnable time grew by. Later tests read the running thread's real times and drive the
// measure objects call by call until they answer. Where those real times are needed and the host
// keeps none, the test skips.
constexpr std::int64_t ms = 1000 * 1000;

TEST(GrowthMeasureTest, AddsAWorkerOnlyWhereCallsMostlyWait) {
  struct reading {
    const char* name;
    std::int64_t wall;
    sched_times before;
    sched_times now;
    bool waits;
  };
  // Each pair is on-CPU time, then runnable time. At the bound, 25 ms of wall with 1 ms computed
  // leaves 24 ms of waiting, 24 times the computing, and is refused; 26 ms leaves 25 times and is
  // accepted. On the loaded machine 100 - 2 - 60 leaves 38 ms, only 19 times the 2 ms computed.
  // Rows starting from large totals fail if the totals are used in place of their differences.
  const reading cases[] = {
      {"a remote file system: 1 ms a call", 100 * ms, {0, 0}, {2 * ms, 0}, true},
      {"a local disk at the start of a run (9 times)", 10 * ms, {0, 0}, {1 * ms, 0}, false},
      {"a local disk on files with data (17 times)", 18 * ms, {0, 0}, {1 * ms, 0}, false},
      {"just at the bound", 25 * ms, {0, 0}, {1 * ms, 0}, false},
      {"just past it", 26 * ms, {0, 0}, {1 * ms, 0}, true},
      {"a loaded machine: the wait was for a processor", 100 * ms, {0, 0}, {2 * ms, 60 * ms}, false},
      {"the same wait on an idle one", 100 * ms, {0, 0}, {2 * ms, 0}, true},
      {"only the measure's own share of the thread's times", 100 * ms, {50000 * ms, 9000 * ms},
       {50002 * ms, 9000 * ms}, true},
      {"a busy thread long running", 30 * ms, {50000 * ms, 0}, {50020 * ms, 0}, false},
      {"a runnable wait within the measure", 100 * ms, {50000 * ms, 9000 * ms}, {50002 * ms, 9060 * ms}, false},
  };
  for (const reading& r : cases) EXPECT_EQ(calls_mostly_wait(r.wall, r.before, r.now), r.waits) << r.name;
}

TEST(GrowthMeasureTest, AMeasureEndsAfterEightNodesOrOnceTheyTookAWhile) {
  struct due_case {
    unsigned nodes;
    std::int64_t wall;
    bool due;
  };
  // Either limit is enough alone: eight nodes close a measure even at no elapsed time, and 20 ms
  // closes it after a single node. Seven nodes at 19 ms stay under both.
  const due_case cases[] = {{1, 0, false}, {7, 19 * ms, false}, {8, 0, true}, {1, 20 * ms, true}, {3, 25 * ms, true}};
  for (const due_case& c : cases) EXPECT_EQ(measure_is_due(c.nodes, c.wall), c.due) << c.nodes << " " << c.wall;
}

TEST(GrowthMeasureTest, ThreadsBesideTheWalkAsTheUnlinksWaitsCoverTheirComputing) {
  struct reading {
    const char* name;
    std::int64_t wall;
    sched_times before;
    sched_times now;
    std::size_t most;
    std::size_t beside;
  };
  // The answer is the waiting divided by the computing, rounded down and held between 1 and most.
  // So 29 ms of wall with 10 ms computed gives 19 / 10, one thread, while 30 ms gives two.
  // Runnable time is taken off first: 50 - 10 - 38 leaves 2 ms, hence one. With no computing there
  // is nothing to divide by: waits alone give the full bound, and no time at all gives one.
  const reading cases[] = {
      {"empty files: the unlinks compute", 10 * ms, {0, 0}, {9 * ms, 0}, 5, 1},
      {"waits just short of the computing twice", 29 * ms, {0, 0}, {10 * ms, 0}, 5, 1},
      {"waits twice the computing", 30 * ms, {0, 0}, {10 * ms, 0}, 5, 2},
      {"files with data: four times", 50 * ms, {0, 0}, {10 * ms, 0}, 5, 4},
      {"more than the bound allows", 200 * ms, {0, 0}, {10 * ms, 0}, 5, 5},
      {"a lower bound", 200 * ms, {0, 0}, {10 * ms, 0}, 3, 3},
      {"a bound of one", 200 * ms, {0, 0}, {10 * ms, 0}, 1, 1},
      {"a loaded machine: the wait was for a processor", 50 * ms, {0, 0}, {10 * ms, 38 * ms}, 5, 1},
      {"only the measure's own share of the thread's times", 50 * ms, {40000 * ms, 9000 * ms},
       {40010 * ms, 9000 * ms}, 5, 4},
      {"nothing but waits", 20 * ms, {7 * ms, 0}, {7 * ms, 0}, 5, 5},
      {"no time at all", 0, {7 * ms, 0}, {7 * ms, 0}, 5, 1},
  };
  for (const reading& r : cases) EXPECT_EQ(side_threads_for(r.wall, r.before, r.now, r.most), r.beside) << r.name;
}

TEST(GrowthMeasureTest, AnUnlinksMeasureEndsAfter512OrOnceTheyTookAWhile) {
  struct due_case {
    std::size_t unlinks;
    std::int64_t wall;
    bool due;
  };
  const due_case cases[] = {{1, 0, false}, {511, 19 * ms, false}, {512, 0, true}, {1, 20 * ms, true}};
  for (const due_case& c : cases)
    EXPECT_EQ(unlinks_measure_is_due(c.unlinks, c.wall), c.due) << c.unlinks << " " << c.wall;
}

// Where the host keeps the times, they are this thread's, and grow as it runs.
TEST(GrowthMeasureTest, ReadsThisThreadsTimes) {
  sched_times before, after;
  if (!read_sched_times(&before)) GTEST_SKIP() << "the host keeps no scheduler statistics";
  // Volatile keeps the compiler from dropping the loop, which must really use processor time for
  // the on-CPU figure to grow.
  volatile std::uint64_t spin = 0;
  for (std::uint64_t i = 0; i < 50'000'000; ++i) spin = spin + i;
  ASSERT_TRUE(read_sched_times(&after));
  EXPECT_GT(after.on_cpu, before.on_cpu);
  // Equality is allowed here because a thread that never queues for a processor adds no runnable
  // time.
  EXPECT_GE(after.runnable, before.runnable);
}

// A pool that may not grow reads no clock, and never asks for a worker.
TEST(GrowthMeasureTest, AFixedPoolNeverAsks) {
  growth_measure measure(false);
  for (int i = 0; i < 20; ++i) {
    measure.node_starts();
    EXPECT_FALSE(measure.node_ends());
  }
  unlink_measure unlinks(false);
  // 600 calls go past the 512 that would close a running measure, which would then answer at least
  // one.
  for (int i = 0; i < 600; ++i) EXPECT_EQ(unlinks.unlinked(5), 0u);
}

// A measure closes after 512 unlinks at most, and then asks for one thread
// at least and the bound at most.
TEST(GrowthMeasureTest, AnUnlinksMeasureAnswersOnceItCloses) {
  sched_times t;
  if (!read_sched_times(&t)) GTEST_SKIP() << "the host keeps no scheduler statistics";
  unlink_measure measure(true);
  std::size_t wanted = 0;
  // Zero means the measure is still open, so the loop stops at the first answer, which elapsed
  // time may bring before the 512th call.
  for (int calls = 0; wanted == 0 && calls < 512; ++calls) wanted = measure.unlinked(3);
  EXPECT_GE(wanted, 1u);
  EXPECT_LE(wanted, 3u);
}

}  // namespace
