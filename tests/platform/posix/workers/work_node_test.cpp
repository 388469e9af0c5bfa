// The node protocol as the walk meets it: the walk's order among nodes, more
// children made as the walk comes (or left to it once it has passed them),
// and no protocol call without the lock.
#include "platform/posix/workers/work_node.h"

#include <gtest/gtest.h>

#include <vector>

#include "pool_scratch.h"

namespace {

class WorkNodeTest : public PoolScratchTest {
 public:
  // a/ holding count subdirectories, each with a file.
  static void wide(int count) {
    make_dir("a");
    for (int i = 0; i < count; ++i) {
      const std::string d = "a/s" + std::to_string(100 + i);
      make_dir(d);
      make_file(d + "/x");
    }
  }
  // The entries of n's listing that are directories, in the walk's order.
  static std::vector<std::size_t> subdirectory_entries(const work_node* n) {
    std::vector<std::size_t> out;
    for (std::size_t i = n->contents.sorted_from; i < n->contents.entries.size(); ++i)
      if (n->contents.entries[i].type == DT_DIR) out.push_back(i);
    return out;
  }
};

TEST(WalkOrderTest, ComesBeforeFollowsTheWalk) {
  const walk_order top = order_below(nullptr, 1);
  const walk_order a = order_below(top, 3);
  const walk_order a_inner = order_below(a, 9);
  const walk_order a_deeper = order_below(a_inner, 2);
  const walk_order b = order_below(top, 5);
  const walk_order b_inner = order_below(b, 0);
  struct order_case {
    const char* name;
    const order_link* first;
    const order_link* second;
    bool before;
  };
  const order_case cases[] = {
      {"siblings by entry index", a.get(), b.get(), true},
      {"siblings the other way", b.get(), a.get(), false},
      {"what is below a directory comes before it", a_inner.get(), a.get(), true},
      {"a directory after what is below it", a.get(), a_deeper.get(), false},
      {"deep in an earlier sibling before a later one", a_deeper.get(), b.get(), true},
      {"below a later sibling after an earlier one's depths", b_inner.get(), a_deeper.get(), false},
      {"not before itself", a.get(), a.get(), false},
      {"no order", nullptr, a.get(), false},
  };
  for (const order_case& c : cases) EXPECT_EQ(comes_before(c.first, c.second), c.before) << c.name;
}

// The worker makes a window of children; the walk, inside the directory, as
// it comes to each child and is done with it, has the next ones made, so
// that every subdirectory goes to the workers and the walk finds the
// directory empty.
TEST_F(WorkNodeTest, TheWalkHasMoreChildrenMadeAsItComes) {
  wide(70);
  work_node* n = node_of("a");
  workers_queue({n});
  wait_settled(n);
  ASSERT_TRUE(n->listed);
  ASSERT_FALSE(workers_enter(n));
  std::size_t removed = 0;
  for (const std::size_t i : subdirectory_entries(n)) {
    work_node* kid = n->child_at(i);
    ASSERT_NE(kid, nullptr) << "entry " << i << " was never made into a node";
    wait_untaken(kid);
    if (kid->removed) ++removed;
    workers_release(kid);
    workers_make_more(n, n->contents, i);
  }
  EXPECT_EQ(removed, 70u);
  wait_untaken(n);
  EXPECT_FALSE(n->removed) << "the walk is inside it";
  EXPECT_EQ(rmdir("a"), 0) << "left empty for the walk";
  workers_release(n);
}

// The walk has come past subdirectories not yet made into nodes: they are
// its own, untouched, and the directory stays for it.
TEST_F(WorkNodeTest, SubdirectoriesTheWalkHasPassedAreItsOwn) {
  wide(70);
  work_node* n = node_of("a");
  workers_queue({n});
  wait_settled(n);
  ASSERT_TRUE(n->listed);
  ASSERT_FALSE(workers_enter(n));
  const std::vector<std::size_t> subdirectories = subdirectory_entries(n);
  workers_make_more(n, n->contents, subdirectories.back());
  {
    workers_lock l(the_pool.lock);
    ASSERT_FALSE(node_waiting_for_more(n)) << "none is made once the walk has passed it";
    EXPECT_TRUE(n->left_to_walk);
  }
  int made = 0;
  for (const std::size_t i : subdirectories) {
    const std::string path = std::string("a/") + n->contents.name_of(i);
    if (work_node* kid = n->child_at(i)) {
      ++made;
      wait_untaken(kid);
      EXPECT_TRUE(kid->removed) << path;
      workers_release(kid);
    } else {
      EXPECT_TRUE(exists(path + "/x")) << path;
    }
  }
  EXPECT_GT(made, 0);
  EXPECT_LT(made, 70);
  wait_untaken(n);
  EXPECT_FALSE(n->removed);
  EXPECT_TRUE(exists("a"));
  workers_release(n);
}

// The calls below are made without the lock on purpose.
void release_unlocked(work_node* n) NO_THREAD_SAFETY_ANALYSIS { node_release(n); }
void finish_unlocked(work_node* n) NO_THREAD_SAFETY_ANALYSIS { node_finish(n); }
void wake_unlocked() NO_THREAD_SAFETY_ANALYSIS { pool_wake_workers(); }

// A protocol call made without the lock stops the program at once, in every
// build, rather than racing now and then. No scratch directory: each death
// runs the test again in a child, which would leave its own behind.
TEST(WorkNodeDeathTest, AProtocolCallWithoutTheLockStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  work_node n;
  EXPECT_DEATH(release_unlocked(&n), "lock is not held");
  EXPECT_DEATH(finish_unlocked(&n), "lock is not held");
  EXPECT_DEATH(wake_unlocked(), "lock is not held");
}

}  // namespace
