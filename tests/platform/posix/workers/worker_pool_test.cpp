// The pool: workers start nodes in the walk's order, only while there is
// room, and a stop takes back whatever waits, leaving it untouched.
#include "platform/posix/workers/worker_pool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "pool_scratch.h"

namespace {

class WorkerPoolTest : public PoolScratchTest {
 protected:
  // Holds the pool full, as if the walk had taken nothing of the work ahead.
  static std::size_t fill_pool() {
    workers_lock l(the_pool.lock);
    const std::size_t before = the_pool.outstanding;
    the_pool.outstanding = std::size_t{1} << 30;
    return before;
  }
  static void empty_pool(std::size_t before) {
    workers_lock l(the_pool.lock);
    the_pool.outstanding = before;
    pool_wake_workers();
  }
};

TEST_F(WorkerPoolTest, AFullPoolStartsNothingAndAStopTakesBackWhatWaits) {
  std::vector<work_node*> nodes;
  std::vector<work_node*> queued;
  for (const char* name : {"a", "b", "c"}) {
    make_dir(name);
    make_file(std::string(name) + "/x");
    nodes.push_back(node_of(name));
    queued.push_back(nodes.back());
  }
  const std::size_t before = fill_pool();
  workers_queue(queued);
  usleep(50 * 1000);  // room for a worker to go wrong
  {
    workers_lock l(the_pool.lock);
    EXPECT_FALSE(pool_has_room());
    EXPECT_EQ(the_pool.queue.size(), 3u);
    for (work_node* n : nodes) EXPECT_EQ(n->state, node_state::queued);
  }
  workers_stop();
  empty_pool(before);
  for (work_node* n : nodes) {
    {
      workers_lock l(the_pool.lock);
      EXPECT_EQ(n->state, node_state::taken);
      EXPECT_TRUE(n->final);
    }
    EXPECT_TRUE(exists(n->name + "/x")) << n->name;
    workers_release(n);
  }
}

// The queue hands out the node the walk comes to first, whatever the order
// in which nodes were queued.
TEST_F(WorkerPoolTest, TheQueueIsInTheWalksOrder) {
  std::vector<work_node*> nodes;
  for (const std::uint32_t index : {7u, 3u, 5u}) {
    const std::string name = "d" + std::to_string(index);
    make_dir(name);
    nodes.push_back(node_of(name, index));
  }
  auto inner = std::make_unique<work_node>();  // never started: no parent needed
  inner->order = order_below(nodes[0]->order, 1);  // below d7: before it
  const std::size_t before = fill_pool();
  workers_queue({nodes[0], nodes[1], nodes[2], inner.get()});
  std::vector<const work_node*> order;
  {
    workers_lock l(the_pool.lock);
    for (const work_node* n : the_pool.queue) order.push_back(n);
  }
  const std::vector<const work_node*> walk = {nodes[1], nodes[2], inner.get(), nodes[0]};
  EXPECT_EQ(order, walk);
  workers_stop();
  empty_pool(before);
  for (work_node* n : nodes) workers_release(n);
  workers_release(inner.get());
}

// Room made again wakes a waiting worker, which then runs what waited.
TEST_F(WorkerPoolTest, RoomMadeAgainStartsWhatWaited) {
  make_dir("a");
  make_file("a/x");
  work_node* n = node_of("a");
  const std::size_t before = fill_pool();
  workers_queue({n});
  empty_pool(before);
  wait_untaken(n);
  EXPECT_TRUE(n->removed);
  EXPECT_FALSE(exists("a"));
  workers_release(n);
}

}  // namespace
