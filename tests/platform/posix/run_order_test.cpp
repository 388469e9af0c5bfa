// What the tree layer may rely on when it hands the services a run: the held
// attribute change of a removing run, the walk's order inside a search, and
// what one call may tell the next. Driven through files.h alone.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_code.h"
#include "platform/host_files.h"
#include "platform/posix/in_child.h"
#include "platform/scratch_dir.h"

namespace {


class RunOrderTest : public ScratchDirTest {
 protected:
  // Runs body in a child that has dropped to uid/gid 65534 (root ignores
  // permissions), in the scratch directory, with the services reset; returns
  // what body wrote to its log, or a note of how the child failed.
  std::string as_nobody(const std::function<void(std::string*)>& body) {
    return in_child(
        [&body] {
          std::string log;
          body(&log);
          files_reset();
          return log;
        },
        true);
  }

  // Removes the directory p and everything below it.
  static void remove_below_named(const std::string& p) {
    const int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ASSERT_GE(fd, 0) << p;
    remove_below(fd);
    close(fd);
    ASSERT_EQ(rmdir(p.c_str()), 0) << p;
  }

  static void own_by_nobody(const std::string& p) { ASSERT_EQ(lchown(p.c_str(), nobody, nobody), 0) << p; }

  // Permission bits of p in octal, or "gone".
  static std::string mode_text(const std::string& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return "gone";
    char text[8];
    std::snprintf(text, sizeof text, "%o", st.st_mode & 07777);
    return text;
  }
};

TEST_F(RunOrderTest, HeldChangeIsMadeOnlyByTheFailedRemovalItWasHeldFor) {
  if (geteuid() != 0) GTEST_SKIP() << "the tree holds entries of two owners: needs root to build";
  // "locked": root's, which 65534 may search but not change, so a removal in
  // it fails; its files are 65534's, so their mode is 65534's to change.
  // "free": 65534's own, holding a file with a second hard link.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  make_dir("locked", 0755);
  make_file("locked/f", 0644);
  make_file("locked/g", 0644);
  own_by_nobody("locked/f");
  own_by_nobody("locked/g");
  make_dir("free", 0755);
  own_by_nobody("free");
  make_file("free/h", 0644);
  own_by_nobody("free/h");
  ASSERT_EQ(link("free/h", "free/h2"), 0);

  struct step_case {
    const char* what;
    std::function<void(std::string*)> body;
    const char* expected;
  };
  const auto mode = [](const char* p) { return " " + std::string(p) + "=" + RunOrderTest::mode_text(p); };
  const auto result = [](int r) { return " r=" + std::to_string(r) + (r != 0 ? "/" + std::to_string(error_code) : ""); };
  const std::vector<step_case> cases = {
      {"a failed removal makes it inside its own call",
       [&](std::string* log) {
         dos_declare_run(file_run::remove);
         file_status st{};
         dos_stat("LOCKED\\F", &st);
         *log += result(dos_chmod("LOCKED\\F", 0));
         *log += mode("locked/f");
         *log += result(dos_unlink("LOCKED\\F"));
         *log += mode("locked/f");
       },
       " r=0 locked/f=644 r=-1/13 locked/f=444"},
      {"the same inside a search",
       [&](std::string* log) {
         dos_declare_run(file_run::remove);
         file_status st{};
         find_record record;
         dos_stat("LOCKED", &st);
         *log += result(find_first("locked\\*.*", find_attributes, &record));
         for (const char* p : {"LOCKED\\f", "LOCKED\\g"}) {
           dos_stat(p, &st);
           *log += result(dos_chmod(p, 0));
           *log += mode("locked/f") + mode("locked/g");
           *log += result(dos_unlink(p));
           *log += mode("locked/f") + mode("locked/g");
         }
         find_close(&record);
       },
       " r=0 r=0 locked/f=644 locked/g=644 r=-1/13 locked/f=444 locked/g=644"
       " r=0 locked/f=444 locked/g=644 r=-1/13 locked/f=444 locked/g=444"},
      {"a call in between lets it go unmade",
       [&](std::string* log) {
         dos_declare_run(file_run::remove);
         file_status st{};
         dos_stat("LOCKED\\F", &st);
         dos_chmod("LOCKED\\F", 0);
         *log += result(dos_stat("LOCKED\\G", &st));
         *log += mode("locked/f");
         *log += result(dos_unlink("LOCKED\\F"));
         *log += mode("locked/f");
       },
       " r=0 locked/f=644 r=-1/13 locked/f=644"},
      {"a removal of another path does not make it",
       [&](std::string* log) {
         dos_declare_run(file_run::remove);
         dos_chmod("LOCKED\\F", 0);
         *log += result(dos_unlink("LOCKED\\G"));
         *log += mode("locked/f") + mode("locked/g");
       },
       " r=-1/13 locked/f=644 locked/g=644"},
      {"a removal that succeeds leaves the other link's mode alone",
       [&](std::string* log) {
         dos_declare_run(file_run::remove);
         dos_chmod("FREE\\H", 0);
         *log += result(dos_unlink("FREE\\H"));
         *log += mode("free/h") + mode("free/h2");
       },
       " r=0 free/h=gone free/h2=644"},
      {"the end of the run lets it go unmade",
       [&](std::string* log) {
         dos_declare_run(file_run::remove);
         dos_chmod("LOCKED\\F", 0);
         files_finish();
         *log += mode("locked/f");
       },
       " locked/f=644"},
      {"outside a removing run a change is made at once",
       [&](std::string* log) {
         dos_declare_run(file_run::set_read_only);
         *log += result(dos_chmod("LOCKED\\F", 0));
         *log += mode("locked/f");
       },
       " r=0 locked/f=444"},
  };
  for (const step_case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* p : {"locked/f", "locked/g"}) ASSERT_EQ(chmod(p, 0644), 0);
    if (!exists("free/h")) {
      ASSERT_EQ(link("free/h2", "free/h"), 0);
    }
    ASSERT_EQ(chmod("free/h", 0644), 0);
    EXPECT_EQ(as_nobody(c.body), c.expected);
  }
}

// The walk's calls on one directory, as the tree layer makes them: the
// directory's status, its search, then for each entry in the search's order
// its status, change and (removing) removal, a subdirectory walked in its
// place, and the directory's own change and removal last. Each call's result
// goes to the log: "s" status (d directory, f other), "c" change, "u"/"r"
// removal, each with 0 or the code.
void walk_as_the_tree_does(const std::string& dir, file_run run, unsigned mode, std::string* log,
                           const std::function<void(const std::string& entry)>& after_entry = nullptr) {
  const auto code = [](int r) { return r == 0 ? std::string("0") : std::to_string(error_code); };
  file_status st{};
  const int found = dos_stat(dir.c_str(), &st);
  *log += " s" + code(found) + (found == 0 ? (status_is_directory(st) ? "d" : "f") : "");
  if (found != 0) return;
  if (status_is_directory(st)) {
    std::string pattern = dir + "\\*.*";
    find_record record;
    std::vector<std::string> names;
    for (int r = find_first(pattern.c_str(), find_attributes, &record); r == 0; r = find_next(&record))
      names.push_back(record.name);
    for (const std::string& name : names) {
      if (name == "." || name == "..") continue;
      walk_as_the_tree_does(dir + "\\" + name, run, mode, log, after_entry);
    }
    find_close(&record);
    *log += " c" + code(dos_chmod(dir.c_str(), mode));
    if (run == file_run::remove) *log += " r" + code(dos_rmdir(dir.c_str()));
    return;
  }
  *log += " c" + code(dos_chmod(dir.c_str(), mode));
  if (run == file_run::remove) *log += " u" + code(dos_unlink(dir.c_str()));
  if (after_entry) after_entry(dir);
}

// Files on both sides of a subdirectory, in it on both sides of another,
// and a pair of hard links, which a change reaches twice.
const std::vector<const char*> walk_tree_files = {"t/a", "t/b", "t/c", "t/d/p", "t/d/q/w", "t/d/s", "t/e", "t/f", "t/g"};

void make_walk_tree(mode_t file_mode) {
  for (const char* d : {"t", "t/d", "t/d/q"}) ASSERT_EQ(mkdir(d, 0755), 0);
  for (const char* f : walk_tree_files) {
    if (std::string(f) == "t/g") continue;
    const int fd = open(f, O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << f;
    close(fd);
    ASSERT_EQ(chmod(f, file_mode), 0);
  }
  ASSERT_EQ(link("t/e", "t/g"), 0);
}

TEST_F(RunOrderTest, EveryCallOfTheWalkReportsWhatDoingItThenWould) {
  struct run_case {
    file_run run;
    unsigned mode;
    mode_t before;
    const char* expected_log;
    mode_t after;  // of the files, when they stay
  };
  // T: a b c d(p q(w) s) e f g, each file found, changed (and removed), each
  // directory found, walked, changed (and removed).
  const std::string removed_file = " s0f c0 u0";
  const std::string removed_dir_end = " c0 r0";
  const std::string removed = " s0d" + removed_file + removed_file + removed_file + " s0d" + removed_file + " s0d" +
                              removed_file + removed_dir_end + removed_file + removed_dir_end + removed_file +
                              removed_file + removed_file + removed_dir_end;
  const std::string changed = " s0d s0f c0 s0f c0 s0f c0 s0d s0f c0 s0d s0f c0 c0 s0f c0 c0 s0f c0 s0f c0 s0f c0 c0";
  const std::vector<run_case> cases = {
      {file_run::remove, 0x80, 0444, removed.c_str(), 0},
      {file_run::set_read_only, 0, 0644, changed.c_str(), 0444},
      {file_run::clear_read_only, 0x80, 0444, changed.c_str(), 0644},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.run));
    files_reset();
    make_walk_tree(c.before);
    dos_declare_run(c.run);
    std::string log;
    walk_as_the_tree_does("T", c.run, c.mode, &log);
    files_finish();
    EXPECT_EQ(log, c.expected_log);
    if (c.run == file_run::remove) {
      EXPECT_FALSE(exists("t"));
      continue;
    }
    for (const char* f : walk_tree_files) EXPECT_EQ(mode_of(f), c.after) << f;
    remove_below_named("t");
  }
}

TEST_F(RunOrderTest, StatusQueriesChangeNothing) {
  for (file_run run : {file_run::remove, file_run::set_read_only, file_run::clear_read_only}) {
    SCOPED_TRACE(static_cast<int>(run));
    files_reset();
    make_walk_tree(0444);
    // Named one by one: a removing run that names no entry may remove whole
    // subdirectories once the walk has listed their parent.
    dos_declare_run(run, true);
    file_status st{};
    ASSERT_EQ(dos_stat("T", &st), 0);
    find_record record;
    ASSERT_EQ(find_first("t\\*.*", find_attributes, &record), 0);
    for (const char* p : {"T\\a", "T\\b", "T\\c", "T\\d", "T\\e", "T\\f", "T\\g"}) {
      EXPECT_EQ(dos_stat(p, &st), 0) << p;
      EXPECT_EQ(dos_stat(p, &st), 0) << p;
    }
    find_close(&record);
    files_finish();
    for (const char* f : walk_tree_files) EXPECT_EQ(mode_of(f), 0444u) << f;
    remove_below_named("t");
  }
}

TEST_F(RunOrderTest, NothingPastTheNextDirectoryIsTouchedBeforeTheWalkAsks) {
  // After each file's last call, every entry from the next directory on is
  // as it was: work may go ahead of the walk only up to that directory.
  for (file_run run : {file_run::remove, file_run::set_read_only}) {
    SCOPED_TRACE(static_cast<int>(run));
    files_reset();
    make_walk_tree(0644);
    // Named one by one, as above: only the files up to the next directory go ahead.
    dos_declare_run(run, true);
    std::string log;
    std::vector<std::string> seen;
    // After each file, the files past the next directory of its own
    // directory and of every directory it is in.
    const std::vector<std::pair<std::string, std::vector<const char*>>> untouched_after = {
        {"T\\a", {"t/d/p", "t/d/q/w", "t/d/s", "t/e", "t/f", "t/g"}},
        {"T\\b", {"t/d/p", "t/d/q/w", "t/d/s", "t/e", "t/f", "t/g"}},
        {"T\\c", {"t/d/p", "t/d/q/w", "t/d/s", "t/e", "t/f", "t/g"}},
        {"T\\d\\p", {"t/d/q/w", "t/d/s", "t/e", "t/f", "t/g"}},
        {"T\\d\\q\\w", {"t/d/s", "t/e", "t/f", "t/g"}},
        {"T\\d\\s", {"t/e", "t/f", "t/g"}},
    };
    walk_as_the_tree_does("T", run, 0, &log, [&](const std::string& entry) {
      for (const auto& [after, files] : untouched_after) {
        if (after != entry) continue;
        for (const char* f : files) {
          EXPECT_TRUE(exists(f)) << entry << ": " << f;
          EXPECT_EQ(mode_of(f), 0644u) << entry << ": " << f;
        }
      }
      seen.push_back(entry);
    });
    files_finish();
    EXPECT_EQ(seen.size(), walk_tree_files.size());  // every file was visited: the checks above ran
    if (exists("t")) remove_below_named("t");
  }
}

TEST_F(RunOrderTest, WhatAStatusTellsIsForTheNextCallOnly) {
  // "f" is writable, so clearing its read-only attribute needs nothing by its
  // status. A call between that status and the change, then someone else
  // making f read-only: the change must look at f again and clear it.
  make_file("f", 0644);
  make_file("g", 0644);
  make_dir("sub");
  struct between_case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<between_case> cases = {
      {"a status query of another path", [] { file_status st{}; dos_stat("G", &st); }},
      {"a failed status query", [] { file_status st{}; dos_stat("MISSING", &st); }},
      {"a failed change", [] { dos_chmod("MISSING", 0x80); }},
      {"a change of another path", [] { dos_chmod("G", 0x80); }},
      {"a failed removal", [] { dos_unlink("MISSING"); }},
      {"a search", [] {
         find_record record;
         find_first("sub\\*.*", find_attributes, &record);
         find_close(&record);
       }},
      {"a failed search", [] { find_record record; find_first("missing\\*.*", find_attributes, &record); }},
      {"an open for reading", [] { const int fd = open_for_reading("G"); if (fd >= 0) close(fd); }},
  };
  for (const between_case& c : cases) {
    SCOPED_TRACE(c.what);
    files_reset();
    ASSERT_EQ(chmod("f", 0644), 0);
    dos_declare_run(file_run::clear_read_only);
    file_status st{};
    ASSERT_EQ(dos_stat("F", &st), 0);
    c.call();
    ASSERT_EQ(chmod("f", 0444), 0);
    EXPECT_EQ(dos_chmod("F", 0x80), 0);
    EXPECT_EQ(mode_of("f"), 0644u);
  }
}

TEST_F(RunOrderTest, OnePathBufferRewrittenBetweenCallsNamesWhatItHoldsNow) {
  // The walk hands every service the same buffer. A caller that rewrites it
  // between the status and the change, keeping its length, gets the change
  // on the entry the buffer names then: whatever a service knew of the path
  // before is checked against it, byte for byte, never taken on trust.
  struct rewrite {
    const char* after;  // the buffer at the change; at the status it held "T\SUB1\f"
    const char* changed;
  };
  const rewrite cases[] = {
      {"T\\SUB1\\g", "t/SUB1/g"},  // another entry of the same search
      {"T\\SUB2\\f", "t/SUB2/f"},  // the search's key but for its last byte
      {"T\\SVB1\\f", "t/SVB1/f"},  // the key but for a byte inside it
      {"T\\SUB1Xf", "t/SUB1Xf"},  // the key, then no separator
  };
  const std::vector<std::string> files = {"t/SUB1/f", "t/SUB1/g", "t/SUB2/f", "t/SVB1/f", "t/SUB1Xf"};
  for (const file_run run : {file_run::clear_read_only, file_run::set_read_only}) {
    const bool clearing = run == file_run::clear_read_only;
    const mode_t before = clearing ? 0444 : 0644;
    const mode_t after = clearing ? 0644 : 0444;
    for (const rewrite& c : cases) {
      SCOPED_TRACE(std::string(clearing ? "clear " : "set ") + c.after);
      make_dir("t");
      for (const char* d : {"t/SUB1", "t/SUB2", "t/SVB1"}) make_dir(d);
      for (const std::string& f : files) make_file(f, before);
      files_reset();
      dos_declare_run(run);
      dos_typed_spelling("t");
      file_status st{};
      ASSERT_EQ(dos_stat("T", &st), 0);
      find_record outer;
      ASSERT_EQ(find_first("t\\*.*", find_attributes, &outer), 0);
      ASSERT_EQ(dos_stat("T\\SUB1", &st), 0);
      find_record inner;
      ASSERT_EQ(find_first("t\\sub1\\*.*", find_attributes, &inner), 0);
      char buffer[] = "T\\SUB1\\f";
      ASSERT_EQ(std::strlen(c.after), std::strlen(buffer));
      ASSERT_EQ(dos_stat(buffer, &st), 0);
      std::memcpy(buffer, c.after, sizeof buffer);
      EXPECT_EQ(dos_chmod(buffer, clearing ? 0x80 : 0), 0);
      find_close(&inner);
      find_close(&outer);
      files_finish();
      for (const std::string& f : files) EXPECT_EQ(mode_of(f), f == c.changed ? after : before) << f;
      for (const std::string& f : files) ASSERT_EQ(unlink(f.c_str()), 0) << f;
      for (const char* d : {"t/SUB1", "t/SUB2", "t/SVB1", "t"}) ASSERT_EQ(rmdir(d), 0) << d;
    }
  }
}

}  // namespace
