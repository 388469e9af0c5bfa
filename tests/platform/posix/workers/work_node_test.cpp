// The node protocol as the walk meets it: the walk's order among nodes, more
// children made as the walk comes (or left to it once it has passed them),
// and no protocol call without the lock.
#include "platform/posix/workers/work_node.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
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

// A worker removing a complete node in its parent lets the lock go around
// the call; the walk, taking back what is below a node meanwhile, may come
// to finish the same node. That finish must wait for the one under way:
// run twice, it counted the node out of its parent twice, and the walk then
// freed nodes a worker still used.
TEST_F(WorkNodeTest, ANodeWhoseRemovalIsUnderWayIsFinishedOnlyByItsWorker) {
  ASSERT_EQ(mkdir("a", 0755), 0);
  work_node* n = node_of("a");
  {
    workers_lock l(the_pool.lock);
    // Listed, empty, settled, and its worker inside node_finish's unlinkat.
    n->state = node_state::settled;
    n->listed = true;
    n->contents_taken = true;  // never counted as held: nothing to give back
    n->files_all_done = true;
    n->children_all_removed = true;
    n->removing = true;
    node_make_no_more(n);  // as the walk's workers_wait_final comes to it
    EXPECT_FALSE(n->final) << "finished beside the worker's finish";
    EXPECT_TRUE(exists("a")) << "removed beside the worker's own removal";
    // The worker's own finish, once its call is back, is the one that counts.
    n->removing = false;
    node_finish(n);
    EXPECT_TRUE(n->final);
  }
  EXPECT_FALSE(exists("a"));
  workers_release(n);
}

// A read-only directory of this user's is opened up by the worker that
// meets a removal refused there, as the walk would open it up; if it stays
// (something in it stays, its own removal is refused, or the run stops),
// it gets back exactly the permissions it had, as the walk gives them back
// when it leaves a directory. A directory that is removed needs nothing.
struct stay_case {
  const char* name;
  std::function<void()> build;                           // everything writable
  std::vector<std::pair<std::string, mode_t>> modes;     // then these, in order
  std::vector<std::string> gone;                         // removed by the workers
  std::vector<std::string> kept;                         // left for the walk
};

class OpenedUpTest : public WorkNodeTest {
 protected:
  void check_stays(const stay_case& c) {
    SCOPED_TRACE(c.name);
    start_afresh();
    ASSERT_EQ(chmod(".", 0755), 0);
    c.build();
    for (const auto& [path, mode] : c.modes) ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    const std::string ran = run_alone_as_owner("a");
    EXPECT_EQ(ran, "stays");
    for (const auto& [path, mode] : c.modes) {
      if (exists(path)) {
        EXPECT_EQ(mode_of(path), mode) << path << " keeps permissions it did not have";
      }
    }
    for (const std::string& path : c.gone) EXPECT_FALSE(exists(path)) << path;
    for (const std::string& path : c.kept) EXPECT_TRUE(exists(path)) << path;
    ASSERT_EQ(chmod(".", 0755), 0);
  }
};

TEST_F(OpenedUpTest, ADirectoryOpenedUpThatStaysGetsItsPermissionsBack) {
  const stay_case cases[] = {
      {"something inside it stays (a directory others may change)",
       [] {
         make_dir("a");
         make_file("a/f1", 0444);
         make_file("a/f2");
         make_dir("a/open");
         make_file("a/open/x");
       },
       {{"a/open", 0777}, {"a", 0555}},
       {"a/f1", "a/f2"},
       {"a/open/x"}},
      {"its own removal is refused (its parent is read-only, and the walk's)",
       [] {
         make_dir("a");
         make_file("a/f1", 0444);
         make_dir("a/s");
         make_file("a/s/g");
       },
       {{"a/s", 0500}, {"a", 02551}, {".", 0555}},
       {"a/f1", "a/s"},
       {"a"}},
      {"opened up only for a subdirectory's removal, by the worker that removed it",
       [] {
         make_dir("a");
         make_dir("a/s");
         make_file("a/s/g", 0444);
         make_dir("a/open");
       },
       {{"a/open", 0757}, {"a", 01555}},
       {"a/s"},
       {"a/open"}},
      {"readable but not searchable: opened up, refused all the same",
       [] {
         make_dir("a");
         make_file("a/f1");
       },
       {{"a", 0444}},
       {},
       {"a/f1"}},
  };
  for (const stay_case& c : cases) check_stays(c);
}

// A stop leaves a node that was opened up and is not finished (its
// subdirectories past the window were not made into nodes yet): the pool
// stops, the walk waits for the node as it does on its way out, and the
// directory is put back.
TEST_F(OpenedUpTest, ADirectoryOpenedUpIsPutBackWhenTheRunStops) {
  make_dir("a");
  make_file("a/f", 0444);
  // More than a window in every build (the eager one's window is smaller
  // than the one this file sees).
  const int subdirectories = static_cast<int>(child_window) + 8;
  for (int i = 0; i < subdirectories; ++i) {
    const std::string d = "a/s" + std::to_string(100 + i);
    make_dir(d);
    make_file(d + "/x");
    ASSERT_EQ(chmod(d.c_str(), 0555), 0);
  }
  ASSERT_EQ(chmod("a", 0550), 0);
  const std::string ran = as_owner([this] {
    work_node* n = node_of("a");
    std::size_t made = 0;
    workers_queue({n});
    {
      workers_lock l(the_pool.lock);
      while (n->state == node_state::queued || n->state == node_state::running) pool_walk_waits(n);
      // The window's nodes run to their end; no more are made without the walk.
      for (;;) {
        release_final_below(n);
        pool_wake_workers();
        bool all_final = true;
        for (const auto& child : n->children) all_final = all_final && child->final;
        if (all_final) break;
        pool_walk_waits(n);
      }
      if (n->final) return std::string("finished before the stop");
      made = n->children.size();
    }
    workers_stop();
    workers_wait_final(n);
    const bool removed = n->removed;
    workers_release(n);
    return std::string(removed ? "removed" : "stays") + " " + std::to_string(made);
  });
  ASSERT_EQ(ran.substr(0, 6), "stays ") << ran;
  const int made = std::stoi(ran.substr(6));
  EXPECT_FALSE(exists("a/f"));
  EXPECT_EQ(mode_of("a"), 0550u) << "left opened up";
  int left = 0;
  for (int i = 0; i < subdirectories; ++i) {
    const std::string d = "a/s" + std::to_string(100 + i);
    if (!exists(d)) continue;
    ++left;
    EXPECT_EQ(mode_of(d), 0555u) << d;
    EXPECT_TRUE(exists(d + "/x")) << d;
  }
  EXPECT_EQ(left, subdirectories - made) << "only the nodes made were removed";
  EXPECT_GT(left, 0);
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
