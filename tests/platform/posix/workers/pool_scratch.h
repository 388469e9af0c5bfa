// A scratch directory whose subdirectories the tests hand to the worker
// pool directly, as the planner would, and wait on as the walk does.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/host_facts.h"
#include "platform/posix/in_child.h"
#include "platform/posix/workers.h"
#include "platform/scratch_dir.h"

class PoolScratchTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    workers_handle_share(1024);  // the reference build's services give the workers none
    here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(here, 0);
  }
  void TearDown() override {
    workers_stop();
    {
      // What a failed test left is let go, so that the next one starts with
      // the pool's counts as they were.
      workers_lock l(the_pool.lock);
      for (const auto& n : nodes_)
        if (!n->released) node_release(n.get());
    }
    nodes_.clear();
    the_pool.listings_untyped = false;
    host_facts_forget();  // a stand-in root goes with the test
    close(here);
    ScratchDirTest::TearDown();
  }

  // A root node for entry name of the scratch directory, as the planner
  // makes one from the walk's listing: its inode as listed, its parent's
  // device. The fixture owns it, and frees it only once the workers stopped.
  work_node* node_of(const std::string& name, std::uint32_t index = 2) {
    struct stat parent {}, entry {};
    EXPECT_EQ(fstat(here, &parent), 0);
    EXPECT_EQ(lstat(name.c_str(), &entry), 0) << name;
    auto n = std::make_unique<work_node>();
    n->parent = workers_share_handle(here);
    EXPECT_NE(n->parent, nullptr);
    n->name = name;
    n->ino = entry.st_ino;
    n->dev = parent.st_dev;
    n->order = order_below(top, index);
    nodes_.push_back(std::move(n));
    return nodes_.back().get();
  }

  // Waits, as the walk waits, until no worker touches n again, taking
  // nothing back.
  static void wait_untaken(work_node* n) {
    workers_lock l(the_pool.lock);
    while (!n->final) pool_walk_waits(n);
  }
  static void wait_settled(work_node* n) {
    workers_lock l(the_pool.lock);
    while (n->state == node_state::queued || n->state == node_state::running) pool_walk_waits(n);
  }

  // Queues n alone and waits until it is final, releasing each node below
  // it once final, as the walk does when done with it: a pool with little
  // room (the eager build's) starts the next ones only then.
  static void run_alone(work_node* n) {
    workers_queue({n});
    workers_lock l(the_pool.lock);
    for (;;) {
      release_final_below(n);
      pool_wake_workers();
      if (n->final) return;
      pool_walk_waits(n);
    }
  }
  // A node of entry name run alone by the workers, as the owner of the
  // scratch directory (as_owner): "removed" if it went, else "stays".
  std::string run_alone_as_owner(const std::string& name) {
    return as_owner([this, &name] {
      work_node* n = node_of(name);
      run_alone(n);
      const bool removed = n->removed;
      workers_release(n);
      return std::string(removed ? "removed" : "stays");
    });
  }

  // Workers add children only under the lock, so the lists may be read here.
  static void release_final_below(work_node* n) REQUIRES(the_pool.lock) {
    for (const auto& child : n->children) {
      if (child->final && !child->released) node_release(child.get());
      else release_final_below(child.get());
    }
  }

  static bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }

  // Runs body in a child as the owner of the scratch directory and all it
  // holds: uid 65534 when the tests run as root (who ignores permissions),
  // else the user running them. Its text, as in_child gives it.
  std::string as_owner(const std::function<std::string()>& body) {
    const bool root = geteuid() == 0;
    if (root) {
      EXPECT_TRUE(give_to_nobody("."));
    }
    const std::string text = in_child(
        [&] {
          workers_handle_share(1024);  // the child's services start afresh, and may give none
          const std::string out = body();
          workers_stop();
          return out;
        },
        root);
    if (root) {
      EXPECT_EQ(lchown(".", 0, 0), 0);
    }
    return text;
  }


  int here = -1;
  walk_order top = order_below(nullptr, 1);  // the scratch directory's place in the walk

 private:
  std::vector<std::unique_ptr<work_node>> nodes_;
};
