// The planner's front where its parts meet: a reset forgets what every part
// holds, so that a new run never takes an answer from the one before. (The
// plain planner holds nothing to begin with.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/planner/planner_fixture.h"

namespace {

class PlannerFrontTest : public PlannerTest {};

TEST_F(PlannerFrontTest, ResetForgetsTheStretchTheStatusAndTheKeptHandle) {
  make_dir("t");
  for (const char* name : {"a", "b"}) make_file(std::string("t/") + name, 0444);
  make_dir("t/d");
  held_dir* d = hold("t");
  ASSERT_NE(d, nullptr);
  planner_work_from_start(d, file_run::clear_read_only);
  target t;
  t.host = "t/a";
  t.name = t.host.c_str();
  ASSERT_EQ(lstat("t/a", &t.status), 0);
  t.have_status = true;
  const entry_ref a = ref_to(0, "T\\A");
  planner_note_status(a, t);

  planner_reset();
  mode_t mode = 0;
  for (const char* name : {"a", "b"}) {
    EXPECT_FALSE(planner_done_ahead(d, name, &mode)) << name;
    EXPECT_FALSE(planner_take_done(d, name)) << name;
  }
  target asked;
  EXPECT_FALSE(planner_recall_status(a, &asked));

  // A handle kept just before a reset is closed by it.
  const int fd = open("t", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const entry_ref self = ref_to(0, "T");
  if (!planner_keep_directory(fd, self, 0)) close(fd);
  planner_reset();
  EXPECT_EQ(planner_kept_directory(self, &mode), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
