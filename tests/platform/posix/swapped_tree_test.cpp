// The file services while someone else changes the tree between two calls:
// what a call reaches is the entry the walk meant, or nothing.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/error_code.h"
#include "platform/host_files.h"
#include "platform/posix/held_dirs.h"
#include "platform/scratch_dir.h"

namespace {

class SwappedTreeTest : public ScratchDirTest {
 protected:
  // Status, then a search of the directory, as the walk goes into it.
  static void enter(const std::string& dos_path, find_record* record) {
    file_status status{};
    ASSERT_EQ(dos_stat(dos_path.c_str(), &status), 0) << dos_path;
    ASSERT_TRUE(status_is_directory(status)) << dos_path;
    ASSERT_EQ(find_first((dos_path + "\\*.*").c_str(), find_attributes, record), 0) << dos_path;
  }
};

TEST_F(SwappedTreeTest, ShedDirectoryReplacedByAnotherIsNeverReopenedByName) {
  // Four levels held with room for three handles: opening the fourth closes
  // t/a, which is reopened when the walk comes back to it. Meanwhile t/a/b
  // has moved out of it (so ".." of b no longer leads back) and another
  // directory has taken the name t/a: reopening by name finds a stranger,
  // and ".." of b leads to t. Each holds a victim of its own.
  make_dir("t");
  make_file("t/victim");
  make_dir("t/a");
  make_dir("t/a/b");
  make_dir("t/a/b/c");
  make_file("t/a/victim");
  held_set_budget(4);
  find_record levels[4];
  enter("T", &levels[0]);
  enter("T\\a", &levels[1]);
  enter("T\\a\\b", &levels[2]);
  enter("T\\a\\b\\c", &levels[3]);

  ASSERT_EQ(rename("t/a/b", "t/b-moved"), 0);
  ASSERT_EQ(rename("t/a", "t/a-moved"), 0);
  make_dir("t/a");
  make_file("t/a/victim");

  find_close(&levels[3]);
  find_close(&levels[2]);
  // The walk is back in T\a: its entries are those of the directory it
  // searched, now t/a-moved, and never those of the stranger or of t.
  error_code = 0;
  EXPECT_EQ(dos_unlink("T\\a\\victim"), -1);
  EXPECT_EQ(error_code, 2);
  EXPECT_TRUE(exists("t/a/victim"));
  EXPECT_TRUE(exists("t/victim"));
  find_close(&levels[1]);
  find_close(&levels[0]);
  EXPECT_TRUE(exists("t/a/victim"));
  EXPECT_TRUE(exists("t/victim"));
}

TEST_F(SwappedTreeTest, EntrySwappedForALinkAfterItsStatusKeepsTheChangeOffTheTarget) {
  // The directory is this user's and closed to others, so the change is made
  // by name right after the status query; a link put in the entry's place in
  // between must not carry the change to the file it points at.
  make_dir("outside");
  make_file("outside/target", 0644);
  make_dir("t");
  make_file("t/f", 0644);
  struct row {
    const char* what;
    unsigned mode;
    mode_t target_mode;  // the target's mode before and after
  };
  const row rows[] = {
      {"set read-only", 0x0, 0644},
      {"clear read-only", 0x180, 0444},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(chmod("outside/target", r.target_mode), 0);
    ASSERT_EQ(chmod("t/f", r.target_mode), 0);
    find_record record;
    enter("T", &record);
    file_status status{};
    ASSERT_EQ(dos_stat("T\\f", &status), 0);
    ASSERT_EQ(rename("t/f", "t/f-moved"), 0);
    ASSERT_EQ(symlink((root + "/outside/target").c_str(), "t/f"), 0);
    dos_chmod("T\\f", r.mode);
    find_close(&record);
    EXPECT_EQ(mode_of("outside/target"), r.target_mode);
    ASSERT_EQ(unlink("t/f"), 0);
    ASSERT_EQ(rename("t/f-moved", "t/f"), 0);
  }
}

}  // namespace
