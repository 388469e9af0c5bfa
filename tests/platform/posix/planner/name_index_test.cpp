// Case-blind lookups answered from a reading of the directory kept between
// calls: every answer is a scan's at the time of the call, and a reading is
// kept only where the directory's times show any change since (the
// granularity rule, below, for the fast planner's own index).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "platform/error_code.h"
#include "platform/files.h"
#include "platform/host_files.h"
#include "platform/posix/planner.h"
#include "platform/posix/planner/name_index.h"
#include "platform/posix/target.h"
#include "platform/scratch_dir.h"

namespace {

// Waits until the directory's last change is more than a second old (by
// the coarse clock the services read), with a little to spare.
void let_settle(const std::string& dir) {
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  const auto nanoseconds = [](const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
  const long long changed = std::max(nanoseconds(st.st_ctim), nanoseconds(st.st_mtim));
  for (;;) {
    struct timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    if (nanoseconds(now) - changed > 1200000000LL) return;
    usleep(50 * 1000);
  }
}

// Case-blind lookups in a directory that has not changed for a while may be
// answered from a reading of it kept between calls; in one just changed, by
// reading it afresh. Both must answer as a scan made at the time of the call:
// exact spelling first, else the first match in bytewise order, and never a
// name that has since gone or missed one that has since come.
class CaseBlindLookupTest : public ScratchDirTest {};

TEST_F(CaseBlindLookupTest, AnswersFollowTheDirectoryInEitherState) {
  enum op_kind { stat_it, chmod_it, unlink_it, create_outside };
  struct step {
    op_kind op;
    const char* path;   // the DOS path, or the host name to create
    int result;         // 0, or -1 with code 2
    const char* state;  // the directory afterwards
  };
  const step steps[] = {
      {stat_it, "CASES\\fOO", 0, "BAR.txt 0644\nFOO 0644\nFoo 0644\nfoo 0644\n"},
      {chmod_it, "CASES\\bar.TXT", 0, "BAR.txt 0444\nFOO 0644\nFoo 0644\nfoo 0644\n"},
      {unlink_it, "CASES\\fOO", 0, "BAR.txt 0444\nFoo 0644\nfoo 0644\n"},
      {stat_it, "CASES\\FOO", 0, "BAR.txt 0444\nFoo 0644\nfoo 0644\n"},
      {unlink_it, "CASES\\Foo", 0, "BAR.txt 0444\nfoo 0644\n"},
      {create_outside, "FOo", 0, "BAR.txt 0444\nFOo 0644\nfoo 0644\n"},
      {chmod_it, "CASES\\FOO", 0, "BAR.txt 0444\nFOo 0444\nfoo 0644\n"},
      {unlink_it, "CASES\\missing", -1, "BAR.txt 0444\nFOo 0444\nfoo 0644\n"},
      {unlink_it, "CASES\\BAR.TXT", 0, "FOo 0444\nfoo 0644\n"},
      {stat_it, "CASES\\bar.txt", -1, "FOo 0444\nfoo 0644\n"},
  };
  for (bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "unchanged for a while" : "just made");
    make_dir("cases");
    for (const char* name : {"FOO", "Foo", "foo", "BAR.txt"}) make_file(std::string("cases/") + name, 0644);
    make_dir("many");
    for (int i = 0; i < 10; ++i) {
      make_dir("many/d" + std::to_string(i));
      make_file("many/d" + std::to_string(i) + "/x");
    }
    if (settled) let_settle("many/d9");
    files_reset();
    // A run whose changes are made at once, so each shows before the next step.
    dos_declare_run(file_run::set_read_only);
    for (const step& s : steps) {
      SCOPED_TRACE(s.path);
      error_code = 0;
      file_status status{};
      int result = 0;
      switch (s.op) {
        case stat_it: result = dos_stat(s.path, &status); break;
        case chmod_it: result = dos_chmod(s.path, 0); break;
        case unlink_it: result = dos_unlink(s.path); break;
        case create_outside: make_file(std::string("cases/") + s.path, 0644); break;
      }
      EXPECT_EQ(result, s.result);
      if (s.result != 0) {
        EXPECT_EQ(error_code, 2);
      }
      EXPECT_EQ(joined_lines(tree_snapshot(root + "/cases")), s.state);
    }
    // More directories than readings are kept of: each is found again when
    // its turn comes back, then changed and emptied.
    file_status status{};
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < 10; ++i) {
        const std::string path = "MANY\\D" + std::to_string(i) + "\\X";
        EXPECT_EQ(dos_stat(path.c_str(), &status), 0) << path;
        EXPECT_FALSE(status_is_directory(status)) << path;
      }
    }
    for (int i = 0; i < 10; ++i) {
      const std::string path = "MANY\\D" + std::to_string(i) + "\\X";
      EXPECT_EQ(dos_chmod(path.c_str(), 0), 0) << path;
      EXPECT_EQ(mode_of("many/d" + std::to_string(i) + "/x"), 0444u) << path;
      EXPECT_EQ(dos_unlink(path.c_str()), 0) << path;
      EXPECT_FALSE(exists("many/d" + std::to_string(i) + "/x")) << path;
    }
    start_afresh();
  }
}


// The fast planner's own index: the plain one keeps no reading (its test
// program leaves these out).
#ifndef KAVRIN_PLAIN_PLANNER

timespec at(long seconds, long nanoseconds) { return {seconds, nanoseconds}; }

dir_stamp stamped(timespec ctime, timespec mtime) {
  dir_stamp s;
  s.dev = 1;
  s.ino = 2;
  s.ctime = ctime;
  s.mtime = mtime;
  return s;
}

TEST(NameIndexRuleTest, ReadingStandsOnlyIfUnchangedAndOlderThanTheGranularity) {
  struct rule_case {
    const char* what;
    dir_stamp before, after;
    timespec read_at;
    long granularity;
    bool stands;
  };
  const dir_stamp old = stamped(at(100, 500), at(100, 400));
  dir_stamp other_inode = old;
  other_inode.ino = 3;
  const rule_case cases[] = {
      {"unchanged, changed 2 s before the reading", old, old, at(102, 0), 1, true},
      {"unchanged, exactly one second before", old, old, at(101, 500), 1, false},
      {"unchanged, just over one second before", old, old, at(101, 501), 1, true},
      {"FAT: over one second is not enough", old, old, at(101, 900), 2, false},
      {"FAT: exactly two seconds before", old, old, at(102, 500), 2, false},
      {"FAT: over two seconds", old, old, at(102, 501), 2, true},
      {"the status change is recent", stamped(at(101, 0), at(90, 0)), stamped(at(101, 0), at(90, 0)), at(101, 900),
       1, false},
      {"the content change is recent", stamped(at(90, 0), at(101, 0)), stamped(at(90, 0), at(101, 0)), at(101, 900),
       1, false},
      {"changed while read (times)", old, stamped(at(103, 0), at(103, 0)), at(110, 0), 1, false},
      {"changed while read (a nanosecond)", old, stamped(at(100, 501), at(100, 400)), at(110, 0), 1, false},
      {"another directory by the end", old, other_inode, at(110, 0), 1, false},
      {"times ahead of the clock", stamped(at(200, 0), at(200, 0)), stamped(at(200, 0), at(200, 0)), at(110, 0), 1,
       false},
  };
  for (const rule_case& c : cases)
    EXPECT_EQ(reading_stands(c.before, c.after, c.read_at, c.granularity), c.stands) << c.what;
}

TEST(NameIndexRuleTest, FatTimesHaveTwoSecondsOthersOne) {
  EXPECT_EQ(time_granularity_of(0x4d44), 2);        // MSDOS_SUPER_MAGIC
  EXPECT_EQ(time_granularity_of(0xEF53), 1);        // ext2/3/4
  EXPECT_EQ(time_granularity_of(0x01021994), 1);    // tmpfs
  EXPECT_EQ(time_granularity_of(0x5346544e), 1);    // NTFS (ntfs3 keeps 100 ns)
}

class NameIndexTest : public ScratchDirTest {};

// A directory changed within the granularity is scanned and no reading of it
// kept; one unchanged for longer is read once and kept, until kavrin's own
// removal of an entry looked up there, which leaves times the index could not
// tell from the ones it has on a whole-second file system.
TEST_F(NameIndexTest, KeptOnlyForASettledDirectoryUntilKavrinRemovesInIt) {
  make_dir("cases");
  for (const char* name : {"FOO", "foo", "bar"}) make_file(std::string("cases/") + name);
  const int fd = open("cases", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string found;
  ASSERT_EQ(planner_first_name_ignoring_case(fd, "Foo", &found), 0);
  EXPECT_EQ(found, "FOO");
  EXPECT_FALSE(name_index_stands(fd)) << "indexed within the granularity";

  let_settle("cases");
  ASSERT_EQ(planner_first_name_ignoring_case(fd, "BAR", &found), 0);
  EXPECT_EQ(found, "bar");
  EXPECT_TRUE(name_index_stands(fd));
  ASSERT_EQ(planner_first_name_ignoring_case(fd, "fOO", &found), 0);
  EXPECT_EQ(found, "FOO");
  // Names next to one in the index's order are not it.
  for (const char* missing : {"fo", "BAQ", "food"}) {
    error_code = 0;
    EXPECT_EQ(planner_first_name_ignoring_case(fd, missing, &found), -1) << missing;
    EXPECT_EQ(error_code, 2) << missing;
  }
  EXPECT_TRUE(name_index_stands(fd));

  target t;
  t.host = "cases/bar";
  t.name = t.host.c_str();
  planner_before_removal(t);
  planner_after_removal();  // whether or not the removal was made
  EXPECT_FALSE(name_index_stands(fd));
  close(fd);
}

#endif  // KAVRIN_PLAIN_PLANNER

}  // namespace
