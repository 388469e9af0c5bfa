// The one copy of each safety rule: case by case on stat records of scratch
// entries, judged as root and as an ordinary user, then as the walk's
// services reach it.
#include "platform/posix/safety_checks.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/error_code.h"
#include "platform/files.h"
#include "platform/host_files.h"
#include "platform/posix/host_facts.h"
#include "platform/posix/in_child.h"
#include "platform/scratch_dir.h"


namespace {


// Who a rule is judged as. An ordinary user is 65534 in a child when the
// tests run as root, and otherwise the user running them.
enum class judged_as { root, user };
// Whose an entry is: the judging user's, or someone else's.
enum class owned_by { runner, another };

uid_t uid_of(judged_as who) {
  if (who == judged_as::root) return 0;
  return geteuid() == 0 ? nobody : geteuid();
}

// Runs body as an ordinary user and gives back its text, or what went wrong.
// The facts the rules read are looked up afresh there.
std::string as_ordinary_user(const std::function<std::string()>& body) {
  if (geteuid() != 0) {
    host_facts_forget();
    return body();
  }
  return in_child(body, true);
}

// Runs body as who: root here (the caller has skipped unless root), an
// ordinary user as above.
std::string judged(judged_as who, const std::function<std::string()>& body) {
  if (who == judged_as::user) return as_ordinary_user(body);
  host_facts_forget();
  return body();
}

class SafetyChecksTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    host_facts_forget();
    ScratchDirTest::SetUp();
  }
  void TearDown() override {
    host_facts_forget();
    ScratchDirTest::TearDown();
  }

  // The status of a new scratch entry of mode (a directory unless said),
  // owned as asked for the judging user: given to that owner when the tests
  // run as root, otherwise (a user cannot give a file away) the one field
  // written in.
  struct stat record(judged_as who, owned_by whose, mode_t mode, bool directory = true) {
    const std::string name = "e" + std::to_string(++made_);
    if (directory) make_dir(name, mode);
    else make_file(name, mode);
    const uid_t runner = uid_of(who);
    const uid_t owner = whose == owned_by::runner ? runner : runner == 0 ? nobody : 0;
    struct stat st {};
    EXPECT_EQ(lstat(name.c_str(), &st), 0) << name;
    if (st.st_uid != owner && geteuid() == 0) {
      EXPECT_EQ(lchown(name.c_str(), owner, owner), 0) << name;
      EXPECT_EQ(lstat(name.c_str(), &st), 0) << name;
    }
    st.st_uid = owner;  // (already so, unless the owner could not be given)
    return st;
  }

  // The rows of one judge, each row's record made first; gives back every
  // row whose answer differs, or "".
  template <typename Row>
  std::string wrong_answers(judged_as who, const std::vector<Row>& rows, bool (*answer)(const Row&, const struct stat&)) {
    std::vector<struct stat> records;
    for (const Row& r : rows) records.push_back(record(who, r.whose, r.mode, r.directory));
    return judged(who, [&] {
      std::string wrong;
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (answer(rows[i], records[i]) != rows[i].expected) wrong += std::string(rows[i].what) + "; ";
      return wrong;
    });
  }

  template <typename Row>
  void check(const std::vector<Row>& rows, bool (*answer)(const Row&, const struct stat&), judged_as who) {
    std::vector<Row> mine;
    for (const Row& r : rows)
      if (r.who == who) mine.push_back(r);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(wrong_answers(who, mine, answer), "");
  }

 private:
  int made_ = 0;
};

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "judging as root needs root"

// ------------------------------------------------------------ may_open_up

struct open_up_row {
  const char* what;
  judged_as who;
  owned_by whose;
  mode_t mode;
  bool expected;
  bool directory = true;
};

const std::vector<open_up_row> open_up_rows = {
    {"own, read-only", judged_as::user, owned_by::runner, 0555, true},
    {"own, owner may write", judged_as::user, owned_by::runner, 0755, false},
    {"own, only group and others may write", judged_as::user, owned_by::runner, 0575, true},
    {"another's, read-only", judged_as::user, owned_by::another, 0555, false},
    {"another's, read-only, as root", judged_as::root, owned_by::another, 0555, true},
    {"another's, owner may write, as root", judged_as::root, owned_by::another, 0755, false},
    {"own, search only, as root", judged_as::root, owned_by::runner, 0100, true},
};

bool open_up_answer(const open_up_row&, const struct stat& st) { return may_open_up(st); }

TEST_F(SafetyChecksTest, MayOpenUpOnlyADirectoryWithoutOwnerWriteOfTheUsersOwn) {
  check(open_up_rows, open_up_answer, judged_as::user);
}

TEST_F(SafetyChecksTest, MayOpenUpAsRootAnyDirectoryWithoutOwnerWrite) {
  SKIP_UNLESS_ROOT();
  check(open_up_rows, open_up_answer, judged_as::root);
}

// ------------------------------------------------------ others_may_change

using others_row = open_up_row;

const std::vector<others_row> others_rows = {
    {"own, only the owner writes", judged_as::user, owned_by::runner, 0755, false},
    {"own, read-only", judged_as::user, owned_by::runner, 0555, false},
    {"own, group writes", judged_as::user, owned_by::runner, 0775, true},
    {"own, others write", judged_as::user, owned_by::runner, 0757, true},
    {"own, sticky and everyone writes", judged_as::user, owned_by::runner, 01777, true},
    {"another's, only the owner writes", judged_as::user, owned_by::another, 0755, true},
    {"another's, read-only", judged_as::user, owned_by::another, 0555, true},
    {"own, only the owner writes, as root", judged_as::root, owned_by::runner, 0755, false},
    {"another's, as root", judged_as::root, owned_by::another, 0755, true},
};

bool others_answer(const others_row&, const struct stat& st) { return others_may_change(st); }

TEST_F(SafetyChecksTest, OthersMayChangeADirectoryNotTheUsersOrThatGroupOrOthersWrite) {
  check(others_rows, others_answer, judged_as::user);
}

TEST_F(SafetyChecksTest, OthersMayChangeAnotherOwnersDirectoryEvenForRoot) {
  SKIP_UNLESS_ROOT();
  check(others_rows, others_answer, judged_as::root);
}

// -------------------------------------------------------- worker_may_take

struct take_row {
  const char* what;
  judged_as who;
  owned_by whose;
  mode_t mode;
  bool expected;
  bool directory = true;
  bool other_device = false;  // the parent's device is another
  bool named = true;          // the entry the listing named
  bool host_root = false;     // it stands for the host's root
};

const std::vector<take_row> take_rows = {
    {"own directory, as listed", judged_as::user, owned_by::runner, 0755, true},
    {"own read-only directory", judged_as::user, owned_by::runner, 0555, true},
    {"a file", judged_as::user, owned_by::runner, 0755, false, false},
    {"on another device than its parent", judged_as::user, owned_by::runner, 0755, false, true, true},
    {"not the entry listed", judged_as::user, owned_by::runner, 0755, false, true, false, false},
    {"the host's root", judged_as::user, owned_by::runner, 0755, false, true, false, true, true},
    {"others may write it", judged_as::user, owned_by::runner, 0777, false},
    {"another's", judged_as::user, owned_by::another, 0755, false},
    {"own directory, as root", judged_as::root, owned_by::runner, 0755, true},
    {"another's, as root", judged_as::root, owned_by::another, 0755, false},
    {"the host's root, as root", judged_as::root, owned_by::runner, 0755, false, true, false, true, true},
};

bool take_answer(const take_row& r, const struct stat& st) {
  if (r.host_root) host_root_stand_in(st);
  const bool taken = worker_may_take(st, r.other_device ? st.st_dev + 1 : st.st_dev, r.named);
  if (r.host_root) host_facts_forget();
  return taken;
}

TEST_F(SafetyChecksTest, WorkerTakesOnlyTheListedPrivateDirectoryOnItsParentsDevice) {
  check(take_rows, take_answer, judged_as::user);
}

TEST_F(SafetyChecksTest, WorkerRunAsRootTakesNoDirectoryOthersMayChange) {
  SKIP_UNLESS_ROOT();
  check(take_rows, take_answer, judged_as::root);
}

// ------------------------------------------------------ is_same_directory

TEST_F(SafetyChecksTest, SameDirectoryIsADirectoryOfTheSameDeviceAndInode) {
  make_dir("a");
  make_dir("b");
  make_file("f");
  struct stat a, b, f;
  ASSERT_EQ(lstat("a", &a), 0);
  ASSERT_EQ(lstat("b", &b), 0);
  ASSERT_EQ(lstat("f", &f), 0);
  struct row {
    const char* what;
    const struct stat& st;
    dev_t dev;
    ino_t ino;
    bool expected;
  };
  const row rows[] = {
      {"itself", a, a.st_dev, a.st_ino, true},
      {"another directory of the device", a, b.st_dev, b.st_ino, false},
      {"its inode on another device", a, a.st_dev + 1, a.st_ino, false},
      {"a file, by its own identity", f, f.st_dev, f.st_ino, false},
  };
  for (const row& r : rows) EXPECT_EQ(is_same_directory(r.st, r.dev, r.ino), r.expected) << r.what;
}

// --------------------------------------------------- as the walk reaches them

// The walk removing t's file f: status of t, its search, f's status and
// removal, the search closed and the services finished. Gives back the
// removal's result and code.
std::string walk_removes_f() {
  file_status status{};
  find_record record;
  if (dos_stat("T", &status) != 0 || find_first("T\\*.*", find_attributes, &record) != 0) return "no walk";
  std::string out = "no f";
  if (dos_stat("T\\f", &status) == 0) {
    error_code = 0;
    const int r = dos_unlink("T\\f");
    out = std::to_string(r) + " code " + std::to_string(r == 0 ? 0 : error_code);
  }
  find_close(&record);
  files_finish();
  return out;
}

struct walk_removal_row {
  owned_by whose;     // t's owner; f is always the user's
  mode_t mode;        // t's
  const char* result; // of the removal
};

class WalkRemovalTest : public SafetyChecksTest {
 protected:
  void removes_as_the_rows_say(const std::vector<walk_removal_row>& rows) {
    for (const walk_removal_row& r : rows) {
      SCOPED_TRACE("t " + std::to_string(r.mode));
      const uid_t user = uid_of(judged_as::user);
      make_dir("t", 0755);
      make_file("t/f", 0444);
      if (geteuid() == 0) {
        // The user may reach the scratch directory; t is the owner's, f the user's.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        const uid_t owner = r.whose == owned_by::runner ? user : 0;
        ASSERT_EQ(lchown("t", owner, owner), 0);
        ASSERT_EQ(lchown("t/f", user, user), 0);
      }
      ASSERT_EQ(chmod("t", r.mode), 0);
      EXPECT_EQ(as_ordinary_user(walk_removes_f), r.result);
      EXPECT_EQ(exists("t/f"), std::string(r.result) != "0 code 0");
      EXPECT_EQ(mode_of("t"), r.mode) << "t is left with the mode it had";
      start_afresh();
    }
  }
};

// A read-only directory of the user's is opened up for the removal and
// given its mode back afterwards.
TEST_F(WalkRemovalTest, OpensUpTheUsersOwnReadOnlyDirectoryAndPutsItBack) {
  removes_as_the_rows_say({
      {owned_by::runner, 0555, "0 code 0"},
      {owned_by::runner, 0500, "0 code 0"},
      {owned_by::runner, 0755, "0 code 0"},
  });
}

// Another owner's read-only directory is not the user's to open up: the
// removal is refused as DOS refuses it.
TEST_F(WalkRemovalTest, LeavesAnotherOwnersReadOnlyDirectoryShut) {
  if (geteuid() != 0) GTEST_SKIP() << "a directory of another owner needs root to build";
  removes_as_the_rows_say({
      {owned_by::another, 0555, "-1 code 13"},
      {owned_by::another, 0755, "-1 code 13"},
  });
}

// The host's root is refused however the walk meets it: named as an operand
// (the lookup refuses it) or as a directory it would search inside a tree,
// say one mounted there (the search refuses it). A scratch directory stands
// for the root here, so a fault costs nothing.
TEST_F(SafetyChecksTest, TheHostsRootIsRefusedAsAnOperandAndAsASearchedDirectory) {
  enum call_kind { stat_it, search_it, set_read_only, remove_it };
  struct row {
    const char* what;
    bool in_walk;  // met as an entry of the walk's search of t
    call_kind call;
    int result;
    int code;
  };
  const row rows[] = {
      {"status of the operand", false, stat_it, -1, 13},
      {"search of the operand", false, search_it, -1, 13},
      {"attribute change of the operand", false, set_read_only, -1, 13},
      {"removal of the operand", false, remove_it, -1, 13},
      {"status in the walk", true, stat_it, 0, 0},
      {"search in the walk", true, search_it, -1, 13},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    make_dir("t");
    make_dir("t/top", 0755);
    struct stat top;
    ASSERT_EQ(lstat("t/top", &top), 0);
    host_root_stand_in(top);
    file_status status{};
    find_record outer;
    if (r.in_walk) {
      ASSERT_EQ(dos_stat("T", &status), 0);
      ASSERT_EQ(find_first("T\\*.*", find_attributes, &outer), 0);
    }
    const char* path = r.in_walk ? "T\\top" : "T\\TOP";
    // The walk looks at an entry before it works on it.
    if (r.call != stat_it) {
      ASSERT_EQ(dos_stat(path, &status), r.in_walk ? 0 : -1);
    }
    error_code = 0;
    int result = -2;
    switch (r.call) {
      case stat_it: result = dos_stat(path, &status); break;
      case search_it: {
        find_record record;
        result = find_first((std::string(path) + "\\*.*").c_str(), find_attributes, &record);
        if (result == 0) find_close(&record);
        break;
      }
      case set_read_only: result = dos_chmod(path, 0); break;
      case remove_it: result = dos_rmdir(path); break;
    }
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(result == 0 ? 0 : error_code, r.code);
    if (r.in_walk) find_close(&outer);
    files_finish();
    EXPECT_EQ(mode_of("t/top"), 0755u) << "the stand-in is left as it was";
    host_facts_forget();
    start_afresh();
  }
}

// Where others may change a directory, attribute changes go through a
// handle on the entry: tests/e2e/race_test.cpp,
// Races.AttributeChangeGoesToTheFileWhoseStatusItWasComputedFrom (the rows
// of a 0777 directory, and of one another user owns). A directory reopened as
// another is never taken for the one it stands for: SwappedTreeTest in
// swapped_tree_test.cpp.

}  // namespace
