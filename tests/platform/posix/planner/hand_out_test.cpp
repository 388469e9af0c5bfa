// Subdirectories handed to the workers, asked about as the walk asks: the
// walk is told a directory is gone exactly when it is, once, and what the
// workers must leave alone (files, a name no DOS path spells) is left to the
// walk. (The plain planner hands nothing out: every answer is "not done".)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/posix/planner/planner_fixture.h"

namespace {

class HandOutTest : public PlannerTest {};

TEST_F(HandOutTest, EachRemovedDirectoryIsTheWalksOnceAndOnlyIfGone) {
  // Enough entries for workers to start, files first so that the first
  // subdirectory (the walk's next, never handed out) comes early.
  make_dir("t");
  for (int i = 0; i < 70; ++i) make_file("t/f" + std::to_string(100 + i));
  std::vector<std::string> subs;
  for (int i = 0; i < 8; ++i) {
    subs.push_back("s" + std::to_string(i));
    make_dir("t/" + subs.back());
    make_dir("t/" + subs.back() + "/inner");
    make_file("t/" + subs.back() + "/inner/x");
  }
  make_dir("t/s\\q");  // no DOS path spells it: never handed out
  make_file("t/s\\q/x");
  held_dir* d = hold("t");
  ASSERT_NE(d, nullptr);
  planner_search_opened(d, nullptr, true);
  // The walk comes to them once the files are done: by then workers may have
  // removed the ones after the first (the walk's next), which is what the
  // answers below are about. How many have gone changes no answer's truth.
  for (int waited = 0; waited < 40 && exists("t/" + subs.back()); ++waited) usleep(50 * 1000);

  for (const std::string& name : subs) {
    SCOPED_TRACE(name);
    mode_t mode = 0;
    const bool done = planner_done_ahead(d, name.c_str(), &mode);
    const bool taken = planner_take_done(d, name.c_str());
    EXPECT_EQ(taken, !exists("t/" + name));
    if (done) {
      EXPECT_TRUE(S_ISDIR(mode));
    }
    if (!taken) {  // the walk's: nothing of it went
      EXPECT_TRUE(exists("t/" + name + "/inner/x"));
    }
    // From now on the walk's own calls go to the host.
    EXPECT_FALSE(planner_take_done(d, name.c_str()));
    EXPECT_FALSE(planner_done_ahead(d, name.c_str(), &mode));
  }
  planner_search_closing(d);
  planner_finish();
  for (int i = 0; i < 70; ++i) EXPECT_TRUE(exists("t/f" + std::to_string(100 + i))) << i;
  EXPECT_TRUE(exists("t/s\\q/x"));
}

}  // namespace
