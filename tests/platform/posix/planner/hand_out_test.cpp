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
#if !defined(KAVRIN_PLAIN_PLANNER) && !defined(KAVRIN_EAGER_TESTS)
#include "platform/posix/planner/hand_out.h"
#endif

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

#if !defined(KAVRIN_PLAIN_PLANNER) && !defined(KAVRIN_EAGER_TESTS)
TEST_F(HandOutTest, AHeldWalkKeepsTheWorkersOnTheDirectoriesAroundIt) {
  // Far more subdirectories than one window, and than the nodes a worker
  // once started before the walk came on; the walk is inside the first.
  make_dir("t");
  for (int i = 0; i < 70; ++i) make_file("t/f" + std::to_string(100 + i));
  std::vector<std::string> subs;
  for (int i = 0; i < 100; ++i) {
    subs.push_back("s" + std::to_string(100 + i));
    make_dir("t/" + subs.back());
    make_file("t/" + subs.back() + "/x");
  }
  held_dir* d = hold("t");
  ASSERT_NE(d, nullptr);
  planner_search_opened(d, nullptr, true);
  mode_t first_mode = 0;
  ASSERT_FALSE(planner_done_ahead(d, subs[0].c_str(), &first_mode));  // the walk's next: never handed out
  held_dir* inner = hold("t/" + subs[0]);
  ASSERT_NE(inner, nullptr);
  planner_search_opened(inner, d, true);
  // Held there (as in a long stretch, or waiting for a node): every other
  // subdirectory goes, not only those handed out before.
  const auto left = [&] {
    int n = 0;
    for (std::size_t i = 1; i < subs.size(); ++i) n += exists("t/" + subs[i]);
    return n;
  };
  for (int waited = 0; waited < 2000 && left() > 0; ++waited) {
    hand_out_while_held();
    usleep(10 * 1000);
  }
  EXPECT_EQ(left(), 0);
  planner_search_closing(inner);
  for (std::size_t i = 1; i < subs.size(); ++i) {
    SCOPED_TRACE(subs[i]);
    mode_t mode = 0;
    EXPECT_EQ(planner_done_ahead(d, subs[i].c_str(), &mode), !exists("t/" + subs[i]));
    EXPECT_EQ(planner_take_done(d, subs[i].c_str()), !exists("t/" + subs[i]));
  }
  planner_search_closing(d);
  planner_finish();
  EXPECT_TRUE(exists("t/" + subs[0] + "/x"));  // the walk's own
  for (int i = 0; i < 70; ++i) EXPECT_TRUE(exists("t/f" + std::to_string(100 + i))) << i;
}
#endif

}  // namespace
