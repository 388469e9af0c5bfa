// What one call tells the next, asked of the planner as the services ask:
// a status noted answers only the next call on that very entry, and never
// once anything else was noted or kept or the call is over; a pinned handle
// and a kept directory handle are given only for their own entry, and a
// handle asked to stay is never closed to spare one. (The plain planner
// remembers nothing: none of it answers, which these tests allow.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/posix/planner/planner_fixture.h"

namespace {

class RememberedStatusTest : public PlannerTest {
 protected:
  // A looked-up path's target, its status taken.
  static void look_up(const char* path, target* t) {
    t->host = path;
    t->name = t->host.c_str();
    t->dirfd = AT_FDCWD;
    ASSERT_EQ(lstat(path, &t->status), 0) << path;
    t->have_status = true;
  }
  static bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
};

TEST_F(RememberedStatusTest, StatusAnswersOnlyTheNextCallOnTheSameEntry) {
  make_file("f", 0644);
  make_file("g", 0444);
  make_dir("d");
  const entry_ref f = ref_to(0, "F");
  const entry_ref g = ref_to(0, "G");
  struct between_case {
    const char* what;
    std::function<void()> call;  // after f's status is noted; none: nothing between
    bool may_answer;
  };
  const std::vector<between_case> cases = {
      {"nothing", nullptr, true},
      {"the call ends", [] { planner_forget(); }, false},
      {"another entry's status", [&g] { target t; look_up("g", &t); planner_note_status(g, t); }, false},
      {"a status not taken", [&f] { target t; t.name = "f"; planner_note_status(f, t); }, false},
      {"a directory's handle kept", [] {
         const int fd = open("d", O_RDONLY | O_DIRECTORY);
         if (!planner_keep_directory(fd, ref_to(0, "D"), 0)) close(fd);
       }, false},
  };
  for (const between_case& c : cases) {
    SCOPED_TRACE(c.what);
    target noted;
    look_up("f", &noted);
    planner_note_status(f, noted);
    if (c.call) c.call();
    target asked;
    const bool answered = planner_recall_status(f, &asked);
    if (!c.may_answer) {
      EXPECT_FALSE(answered);
    }
    if (answered) {
      EXPECT_EQ(asked.status.st_ino, noted.status.st_ino);
      EXPECT_EQ(asked.status.st_mode, noted.status.st_mode);
    }
    target other;
    if (!c.call) {
      EXPECT_FALSE(planner_recall_status(g, &other)) << "answered for another entry";
    }
    target by_path;
    if (planner_recall_lookup("F", &by_path)) {
      EXPECT_TRUE(c.may_answer);
      EXPECT_EQ(by_path.host, "f");
      EXPECT_EQ(by_path.status.st_ino, noted.status.st_ino);
    }
    if (!c.call) {
      EXPECT_FALSE(planner_recall_lookup("G", &by_path));
    }
    planner_forget();
  }
}

TEST_F(RememberedStatusTest, PinnedHandleIsForItsEntryAndGoesWithTheCall) {
  make_file("f", 0644);
  make_file("g", 0644);
  const entry_ref f = ref_to(0, "F");
  target t;
  t.host = "f";
  t.name = t.host.c_str();
  ASSERT_EQ(planner_pin_entry(f, &t), 0);
  if (!t.have_status) {  // not pinned: the status is taken as ever, and no handle given
    EXPECT_EQ(planner_pinned_entry(f), -1);
    return;
  }
  struct stat st;
  ASSERT_EQ(lstat("f", &st), 0);
  EXPECT_EQ(t.status.st_ino, st.st_ino);
  planner_note_status(f, t);
  const int pinned = planner_pinned_entry(f);
  if (pinned >= 0) {
    struct stat through;
    ASSERT_EQ(fstat(pinned, &through), 0);
    EXPECT_EQ(through.st_ino, st.st_ino);
  }
  EXPECT_EQ(planner_pinned_entry(ref_to(0, "G")), -1);
  planner_forget();
  EXPECT_EQ(planner_pinned_entry(f), -1);
  if (pinned >= 0) {
    EXPECT_FALSE(is_open(pinned));
  }
}

TEST_F(RememberedStatusTest, KeptHandleIsOnlyForTheDirectoryWhoseSearchEnded) {
  make_dir("d");
  make_dir("e");
  const entry_ref d = ref_to(0, "D");
  const int fd = open("d", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const bool kept = planner_keep_directory(fd, d, S_IFDIR | 0755);
  if (!kept) close(fd);
  mode_t known = 0;
  const int given = planner_kept_directory(d, &known);
  EXPECT_EQ(given, kept ? fd : -1);
  if (kept) {
    EXPECT_EQ(known, static_cast<mode_t>(S_IFDIR | 0755));
  }
  EXPECT_EQ(planner_kept_directory(ref_to(0, "E"), &known), -1);
  EXPECT_EQ(planner_kept_directory(ref_to(1, "D"), &known), -1);
  // Handles run out while it is the one the caller needs: it stays.
  EXPECT_FALSE(planner_release_spare_handle(fd));
  if (kept) {
    EXPECT_TRUE(is_open(fd));
  }
  // A status noted in between: the handle goes.
  target t;
  look_up("e", &t);
  planner_note_status(ref_to(0, "E"), t);
  EXPECT_EQ(planner_kept_directory(d, &known), -1);
  if (kept) {
    EXPECT_FALSE(is_open(fd));
  }
  // Kept again, and handles run out for a caller that needs another one.
  const int again = open("d", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(again, 0);
  const bool kept_again = planner_keep_directory(again, d, 0);
  if (!kept_again) close(again);
  EXPECT_EQ(planner_release_spare_handle(-1), kept_again);
  EXPECT_FALSE(is_open(again));
  EXPECT_EQ(planner_kept_directory(d, &known), -1);
}

}  // namespace
