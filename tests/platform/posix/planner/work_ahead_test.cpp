// Work ahead of the walk, asked through the planner as the services ask it:
// whatever a stretch does, it does to the files before the next directory
// alone, never to a name the walk cannot spell, and it reports done exactly
// what it did, once. (The plain planner does nothing ahead: every answer
// there is "not done", and the tree shows that too.)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/posix/planner/planner_fixture.h"

namespace {

class WorkAheadTest : public PlannerTest, public ::testing::WithParamInterface<file_run> {};

// Whether the run's work shows on t/name: gone, or its mode changed.
bool worked_on(file_run run, const std::string& name) {
  struct stat st;
  if (lstat(("t/" + name).c_str(), &st) != 0) return run == file_run::remove;
  const mode_t after = run == file_run::set_read_only ? 0444 : 0644;
  return run != file_run::remove && (st.st_mode & 07777) == after;
}

TEST_P(WorkAheadTest, StretchStopsAtADirectoryAndReportsExactlyWhatSucceeded) {
  const file_run run = GetParam();
  const mode_t before = run == file_run::set_read_only ? 0644 : 0444;
  // In the listing's order: a, b, "b\z" (no DOS path spells it), c (gone
  // before work starts: its work fails), d (a directory), e, f.
  make_dir("t");
  for (const char* name : {"a", "b", "b\\z", "c", "e", "f"}) make_file(std::string("t/") + name, before);
  make_dir("t/d");
  make_file("t/d/inner", before);
  held_dir* d = hold("t");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(unlink("t/c"), 0);

  planner_work_from_start(d, run);
  const std::vector<std::string> names = {"a", "b", "b\\z", "c", "d", "e", "f"};
  std::vector<std::string> done;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    mode_t mode = 0;
    const bool reported = planner_done_ahead(d, name.c_str(), &mode);
    if (reported) done.push_back(name);
    if (name == "a" || name == "b") {
      EXPECT_EQ(reported, worked_on(run, name));
      if (reported) {
        EXPECT_TRUE(S_ISREG(mode));
      }
    } else {
      EXPECT_FALSE(reported);
    }
  }
  // Untouched: the name no DOS path spells, the directory and all past it.
  for (const char* name : {"b\\z", "e", "f", "d/inner"}) EXPECT_EQ(mode_of(std::string("t/") + name), before) << name;
  EXPECT_EQ(mode_of("t/d"), 0755u);

  // A stopped run owes the lines of just those, in the walk's order.
  std::vector<std::string> owed;
  planner_for_each_owed(d, "a", [&owed](const char* name) { owed.emplace_back(name); });
  EXPECT_EQ(owed, done);
  // Each is the walk's own call once; after that the host is asked again.
  for (const std::string& name : done) {
    EXPECT_TRUE(planner_take_done(d, name.c_str())) << name;
    EXPECT_FALSE(planner_take_done(d, name.c_str())) << name;
    mode_t mode = 0;
    EXPECT_FALSE(planner_done_ahead(d, name.c_str(), &mode)) << name;
  }
  owed.clear();
  planner_for_each_owed(d, "a", [&owed](const char* name) { owed.emplace_back(name); });
  EXPECT_TRUE(owed.empty());
}

TEST_P(WorkAheadTest, AfterAnEntryTheStretchStartsPastIt) {
  const file_run run = GetParam();
  const mode_t before = run == file_run::set_read_only ? 0644 : 0444;
  make_dir("t");
  for (const char* name : {"a", "b", "c"}) make_file(std::string("t/") + name, before);
  make_dir("t/d");
  held_dir* d = hold("t");
  ASSERT_NE(d, nullptr);

  planner_work_after(d, "a", run);
  // a is the walk's own; b and c may be done ahead, and are reported as they show.
  EXPECT_EQ(mode_of("t/a"), before);
  mode_t mode = 0;
  EXPECT_FALSE(planner_done_ahead(d, "a", &mode));
  for (const char* name : {"b", "c"}) EXPECT_EQ(planner_done_ahead(d, name, &mode), worked_on(run, name)) << name;
  EXPECT_FALSE(planner_done_ahead(d, "d", &mode));
}

INSTANTIATE_TEST_SUITE_P(EveryRun, WorkAheadTest,
                         ::testing::Values(file_run::clear_read_only, file_run::set_read_only, file_run::remove),
                         [](const ::testing::TestParamInfo<file_run>& info) {
                           return info.param == file_run::remove ? "Remove"
                                  : info.param == file_run::set_read_only ? "SetReadOnly"
                                                                           : "ClearReadOnly";
                         });

}  // namespace
