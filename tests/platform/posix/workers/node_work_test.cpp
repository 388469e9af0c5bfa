// A worker takes only a directory it may: handed one it must refuse, it
// leaves the directory and everything in it to the walk; handed an ordinary
// one, it removes it whole, typing the entries itself where a listing gives
// no types.
#include "platform/posix/workers/node_work.h"

#include <gtest/gtest.h>

#include <functional>

#include "pool_scratch.h"

namespace {

constexpr uid_t nobody = 65534;

class NodeWorkTest : public PoolScratchTest {
 public:
  // a/ with two files and a subdirectory holding one.
  static void small_tree() {
    make_dir("a");
    make_file("a/f1");
    make_file("a/f2", 0444);
    make_dir("a/s");
    make_file("a/s/g");
  }
};

struct take_case {
  const char* name;
  std::function<void(work_node*)> prepare;  // after the tree and the node are made
  bool taken;
};

class NodeTakeTest : public NodeWorkTest {
 protected:
  // Hands a/ to the workers as c prepares it, and checks that it is removed
  // whole, or left whole to the walk with nothing of it recorded.
  void check_take(const take_case& c) {
    SCOPED_TRACE(c.name);
    start_afresh();
    small_tree();
    work_node* n = node_of("a");
    ASSERT_NO_FATAL_FAILURE(c.prepare(n));
    const std::string inside = exists("real") ? "real" : "a";
    run_alone(n);
    EXPECT_EQ(n->removed, c.taken);
    EXPECT_EQ(exists("a"), !c.taken);
    EXPECT_EQ(exists(inside + "/f1") && exists(inside + "/f2") && exists(inside + "/s/g"), !c.taken)
        << "a refused directory is left whole";
    if (!c.taken) {
      EXPECT_FALSE(n->listed) << "nothing of it is the workers' record";
    }
    workers_release(n);
    workers_stop();
    host_facts_forget();
  }
};

TEST_F(NodeTakeTest, RefusesWhatOnlyTheWalkMayTouchAndTakesAnOrdinaryDirectory) {
  const take_case cases[] = {
      {"an ordinary directory", [](work_node*) {}, true},
      {"the host's root",
       [](work_node*) {
         struct stat st;
         ASSERT_EQ(stat("a", &st), 0);
         host_root_stand_in(st);
       },
       false},
      {"writable by its group", [](work_node*) { ASSERT_EQ(chmod("a", 0775), 0); }, false},
      {"writable by others", [](work_node*) { ASSERT_EQ(chmod("a", 0757), 0); }, false},
      {"on another device than the listing's", [](work_node* n) { n->dev += 1; }, false},
      {"a link to the directory listed",
       [](work_node*) {
         ASSERT_EQ(rename("a", "real"), 0);
         ASSERT_EQ(symlink("real", "a"), 0);
       },
       false},
  };
  for (const take_case& c : cases) check_take(c);
}

TEST_F(NodeTakeTest, RefusesAnotherUsersDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  check_take({"another user's", [](work_node*) { ASSERT_EQ(chown("a", nobody, nobody), 0); }, false});
}

// The trees users hand kavrin: every directory read-only, every file too.
// The workers open each directory up as the walk would, through the handle
// they hold, and remove the whole tree; nothing is left to put back.
TEST_F(NodeWorkTest, OpensUpReadOnlyDirectoriesOfThisUsersAndRemovesThemWhole) {
  // Two levels of nodes and two subdirectories at most: the eager build's
  // room and window, which run_alone does not move on.
  make_dir("a");
  for (int i = 0; i < 5; ++i) make_file("a/f" + std::to_string(i), 0444);
  make_dir("a/s");
  make_file("a/s/g", 0444);
  make_dir("a/empty");
  for (const char* d : {"a/s", "a/empty", "a"}) ASSERT_EQ(chmod(d, std::string(d) == "a/empty" ? 0500 : 0555), 0);
  const std::string ran = run_alone_as_owner("a");
  EXPECT_EQ(ran, "removed");
  EXPECT_FALSE(exists("a"));
}

// The listing gave another inode: the name's own status decides, as the
// walk's status query before its search would (file systems that give no
// inode numbers list every entry so).
TEST_F(NodeWorkTest, AnInodeTheListingGotWrongIsJudgedByTheNamesStatus) {
  struct listed_case {
    ino_t listed;
    bool named_is_opened;
    bool named_is_directory;
    bool named_found;
    bool taken;
  };
  const listed_case cases[] = {
      {100, true, true, true, true},     // as listed
      {999, true, true, true, true},     // the listing's inode unknown; the name leads to it
      {999, false, true, true, false},   // the name now leads to another directory
      {999, true, false, true, false},   // ... to what is not a directory
      {999, true, true, false, false},   // ... to nothing
  };
  for (const listed_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.listed << c.named_is_opened << c.named_is_directory << c.named_found);
    struct stat opened {};
    opened.st_mode = S_IFDIR | 0755;
    opened.st_dev = 7;
    opened.st_ino = 100;
    struct stat named = opened;
    if (!c.named_is_opened) named.st_ino = 101;
    if (!c.named_is_directory) named.st_mode = S_IFREG | 0644;
    EXPECT_EQ(is_listed_entry(c.listed, opened, c.named_found ? &named : nullptr), c.taken);
  }
  // And on a real tree: a listing's wrong inode, the name still leading to
  // the directory, is no reason to leave it.
  small_tree();
  work_node* n = node_of("a");
  n->ino += 1000;
  run_alone(n);
  EXPECT_TRUE(n->removed);
  EXPECT_FALSE(exists("a"));
  workers_release(n);
}

// A listing with no types: the worker types each entry by its status, a
// slice at a time, and still removes the files and takes the subdirectories
// as nodes, whatever the slice.
TEST_F(NodeWorkTest, TypesEntriesWhereTheListingGivesNone) {
  make_dir("a");
  for (int i = 0; i < 9; ++i) make_file("a/f" + std::to_string(i));
  for (const char* s : {"a/d1", "a/d2"}) {
    make_dir(s);
    make_file(std::string(s) + "/x");
  }
  ASSERT_EQ(symlink("d1", "a/link"), 0);
  the_pool.listings_untyped = true;
  work_node* n = node_of("a");
  run_alone(n);
  EXPECT_TRUE(n->removed);
  EXPECT_FALSE(exists("a"));
  workers_release(n);
}

// A directory the worker may not empty (it holds a name the walk cannot
// spell) is left whole, but the types found are the walk's to use: every
// entry it can name is typed.
TEST_F(NodeWorkTest, TypesTheEntriesOfADirectoryItLeavesForTheWalk) {
  make_dir("a");
  make_file("a/f1");
  make_file("a/x\\y");
  make_dir("a/d");
  ASSERT_EQ(symlink("f1", "a/link"), 0);
  the_pool.listings_untyped = true;
  work_node* n = node_of("a");
  run_alone(n);
  EXPECT_FALSE(n->removed);
  EXPECT_TRUE(exists("a/f1") && exists("a/x\\y") && exists("a/d") && exists("a/link"));
  ASSERT_TRUE(n->listed);
  const dir_contents& c = n->contents;
  std::string types;
  for (std::size_t i = c.sorted_from; i < c.entries.size(); ++i)
    types += std::string(c.name_of(i)) + "=" + std::to_string(c.entries[i].type) + " ";
  EXPECT_EQ(types, "d=" + std::to_string(DT_DIR) + " f1=" + std::to_string(DT_REG) + " link=" +
                       std::to_string(DT_LNK) + " x\\y=" + std::to_string(DT_UNKNOWN) + " ");
  workers_release(n);
}

}  // namespace
