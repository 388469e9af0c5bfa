// The file services under each declared run, driven as the tree walk drives
// them: the status of each path, a search of each directory, each entry's
// attribute change and removal, the directory itself last. Whatever the
// services do ahead of the walk or keep between calls, every answer and the
// tree left behind are what the calls made one by one, in order, give.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error_code.h"
#include "platform/host_files.h"
#include "platform/interruption.h"
#include "platform/posix/in_child.h"
#include "platform/scratch_dir.h"

namespace {


const char* run_name(file_run run) {
  switch (run) {
    case file_run::clear_read_only: return "ClearReadOnly";
    case file_run::set_read_only: return "SetReadOnly";
    case file_run::remove: return "Remove";
  }
  return "?";
}

// The driver's mode word for the run: 0x180 clears the attribute (and is
// what a removing run hands over), 0 sets it.
unsigned dos_mode_of(file_run run) { return run == file_run::set_read_only ? 0 : 0x180; }

std::string code_text(int result) {
  return result == 0 ? "ok" : std::to_string(result) + "/" + std::to_string(error_code);
}

// Walks path as the tree walk does, and returns what it saw: each path
// visited, and each call that failed with its result and code.
struct walk_log {
  std::vector<std::string> visited;
  std::vector<std::string> failures;
};

void walk(const std::string& path, file_run run, walk_log* log) {
  log->visited.push_back(path);
  file_status status{};
  if (int r = dos_stat(path.c_str(), &status); r != 0) {
    log->failures.push_back("stat " + path + " " + code_text(r));
    return;
  }
  const unsigned mode = dos_mode_of(run);
  const bool removing = run == file_run::remove;
  if (!status_is_directory(status)) {
    dos_chmod(path.c_str(), mode);
    if (removing)
      if (int r = dos_unlink(path.c_str()); r != 0) log->failures.push_back("unlink " + path + " " + code_text(r));
    return;
  }
  // The listing asks again, then searches with the pattern lower-cased.
  if (int r = dos_stat(path.c_str(), &status); r != 0 || !status_is_directory(status)) {
    log->failures.push_back("listing stat " + path + " " + code_text(r));
    return;
  }
  std::string pattern = path + "\\*.*";
  for (char& c : pattern)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  find_record record;
  std::vector<std::string> names;
  int r = find_first(pattern.c_str(), find_attributes, &record);
  for (; r == 0; r = find_next(&record)) names.push_back(record.name);
  if (r != find_no_more) {
    log->failures.push_back("search " + path + " " + code_text(r));
    find_close(&record);
    return;
  }
  for (const std::string& name : names)
    if (name != "." && name != "..") walk(path + "\\" + name, run, log);
  find_close(&record);
  dos_chmod(path.c_str(), mode);
  if (removing)
    if (int rr = dos_rmdir(path.c_str()); rr != 0) log->failures.push_back("rmdir " + path + " " + code_text(rr));
}

// An operand as the driver hands it over: the spelling as typed, then the
// path rewritten the DOS way.
void walk_operand(const std::string& typed, file_run run, walk_log* log) {
  dos_typed_spelling(typed.c_str());
  std::string dos = typed;
  for (char& c : dos) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c == '/') c = '\\';
  }
  walk(dos, run, log);
}


class DeclaredRunTest : public ScratchDirTest, public ::testing::WithParamInterface<file_run> {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    dos_declare_run(run());
  }
  static file_run run() { return GetParam(); }

  // Hands the fixture below root (and root's own search right) to 65534.
  void give_to_nobody(const std::vector<std::string>& paths) {
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    for (const std::string& p : paths) ASSERT_EQ(lchown(p.c_str(), nobody, nobody), 0) << p;
  }

  static void hard_link(const std::string& from, const std::string& to) {
    ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << to;
  }
};

// A tree of files of several modes, hard links in and out of it, a link,
// a directory others may write to, and two directories whose names differ
// only in case, walked under each run.
TEST_P(DeclaredRunTest, WalkLeavesTheTreeAsTheRunSays) {
  make_dir("t");
  make_file("t/a", 0644);
  make_file("t/b", 0444);
  hard_link("t/b", "t/b2");
  make_file("t/c", 0600);
  ASSERT_EQ(symlink("a", "t/link"), 0);
  make_dir("t/DATA");
  make_file("t/DATA/upper", 0644);
  make_dir("t/data");
  make_file("t/data/lower", 0444);
  make_dir("t/open", 0777);  // others may change it: its entries are pinned
  make_file("t/open/p", 0644);
  make_file("t/open/q", 0444);
  make_dir("t/open/inner");
  make_file("t/open/inner/r", 0644);
  make_dir("t/sub");
  make_file("t/sub/x", 0444);
  make_file("t/sub/y", 0664);
  make_dir("t/sub/deeper", 0700);
  make_file("t/sub/deeper/z", 0640);
  make_file("t/z", 0640);
  // Names of the same files outside the walk show what became of each file.
  hard_link("t/a", "out_a");
  hard_link("t/b", "out_b");
  hard_link("t/open/q", "out_q");
  hard_link("t/sub/x", "out_x");

  walk_log log;
  walk_operand("t", run(), &log);

  EXPECT_EQ(joined_lines(log.failures), "");
  const std::vector<std::string> visited = {
      "T",           "T\\DATA",   "T\\DATA\\upper", "T\\a",      "T\\b",      "T\\b2",
      "T\\c",        "T\\data",   "T\\data\\lower", "T\\link",   "T\\open",   "T\\open\\inner",
      "T\\open\\inner\\r",           "T\\open\\p", "T\\open\\q",  "T\\sub",    "T\\sub\\deeper", "T\\sub\\deeper\\z",       "T\\sub\\x",
      "T\\sub\\y",   "T\\z"};
  EXPECT_EQ(log.visited, visited);

  std::map<file_run, std::vector<std::string>> expected;
  expected[file_run::clear_read_only] = {
      "out_a 0644", "out_b 0644", "out_q 0644", "out_x 0644", "t/ 0755", "t/DATA/ 0755", "t/DATA/upper 0644",
      "t/a 0644", "t/b 0644", "t/b2 0644", "t/c 0600", "t/data/ 0755", "t/data/lower 0644", "t/link -> a",
      "t/open/ 0777", "t/open/inner/ 0755", "t/open/inner/r 0644", "t/open/p 0644", "t/open/q 0644", "t/sub/ 0755", "t/sub/deeper/ 0700",
      "t/sub/deeper/z 0640", "t/sub/x 0644", "t/sub/y 0664", "t/z 0640"};
  expected[file_run::set_read_only] = {
      "out_a 0444", "out_b 0444", "out_q 0444", "out_x 0444", "t/ 0555", "t/DATA/ 0555", "t/DATA/upper 0444",
      "t/a 0444", "t/b 0444", "t/b2 0444", "t/c 0400", "t/data/ 0555", "t/data/lower 0444", "t/link -> a",
      "t/open/ 0555", "t/open/inner/ 0555", "t/open/inner/r 0444", "t/open/p 0444", "t/open/q 0444", "t/sub/ 0555", "t/sub/deeper/ 0500",
      "t/sub/deeper/z 0440", "t/sub/x 0444", "t/sub/y 0444", "t/z 0440"};
  // Removed names' other links keep their modes: the change before a
  // removal that succeeds is never made.
  expected[file_run::remove] = {"out_a 0644", "out_b 0444", "out_q 0444", "out_x 0444"};
  EXPECT_EQ(joined_lines(tree_snapshot(root)), joined_lines(expected[run()]));
}

// With few handles the walk still does every entry: held directories are
// shed and reopened, handles kept to save work are given up.
TEST_P(DeclaredRunTest, FewHandlesStillDoEveryEntry) {
  constexpr int depth = 24;
  constexpr int files_per_level = 5;
  make_dir("t", 0777);
  std::string dir = "t";
  std::vector<std::string> files;
  for (int level = 0; level < depth; ++level) {
    for (int i = 0; i < files_per_level; ++i) {
      const std::string file = dir + "/f" + std::to_string(i);
      make_file(file, i % 2 ? 0444 : 0644);
      files.push_back(file);
    }
    dir += "/d";
    make_dir(dir, level % 2 ? 0777 : 0755);
  }
  make_file(dir + "/last", 0444);
  files.push_back(dir + "/last");
  hard_link(dir + "/last", "out_last");

  const std::string report = in_child(
      [] {
        dos_declare_run(run());
        walk_log log;
        walk_operand("t", run(), &log);
        return joined_lines(log.failures) + std::to_string(log.visited.size()) + " visited";
      },
      false, 20);
  // Every file and directory, and the operand itself.
  EXPECT_EQ(report, std::to_string(depth * files_per_level + depth + 1 + 1) + " visited");

  const std::vector<std::string> tree = tree_snapshot(root);
  if (run() == file_run::remove) {
    EXPECT_EQ(joined_lines(tree), "out_last 0444\n");
    return;
  }
  const bool set = run() == file_run::set_read_only;
  for (const std::string& file : files) EXPECT_EQ(mode_of(file), set ? 0444u : 0644u) << file;
  dir = "t";
  for (int level = 0; level <= depth; ++level) {
    const mode_t before = level % 2 == 0 ? 0777 : 0755;
    EXPECT_EQ(mode_of(dir), set ? 0555u : before) << dir;
    dir += "/d";
  }
}

// The change the walk makes before a removal, and the removal, as 65534 on
// its own file: in a removing run the change waits for the removal and is
// made only if the removal fails; other runs make it at once. A second name
// of the file shows which happened.
TEST_P(DeclaredRunTest, ChangeBeforeARemovalIsMadeOnlyIfTheRemovalFails) {
  if (geteuid() != 0) GTEST_SKIP() << "the tree holds entries of two owners: needs root to build";
  // The file's mode before, the change asked (in a removing run one that
  // would show), and the second name's mode after a removal that succeeds
  // and after one that is refused.
  struct per_run {
    mode_t before;
    unsigned change;
    mode_t after_removed, after_refused;
  };
  const std::map<file_run, per_run> runs = {
      {file_run::clear_read_only, {0444, 0x180, 0644, 0644}},
      {file_run::set_read_only, {0644, 0, 0444, 0444}},
      {file_run::remove, {0644, 0, 0644, 0444}},
  };
  const per_run expected = runs.at(run());
  struct row {
    const char* what;
    bool in_search;      // inside a search of the directory, as the walk; else looked up
    bool removal_fails;  // the directory is root's: 65534 may not remove from it
  };
  const row rows[] = {
      {"walked, removed", true, false},
      {"looked up, removed", false, false},
      {"walked, refused", true, true},
      {"looked up, refused", false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    make_dir("d");
    make_file("d/f", expected.before);
    hard_link("d/f", "other");
    give_to_nobody({"d/f"});
    if (!r.removal_fails) give_to_nobody({"d"});
    const bool in_search = r.in_search;
    const unsigned change = expected.change;
    const std::string results = in_child(
        [in_search, change] {
          dos_declare_run(run());
          find_record record;
          std::string path = "D\\F";
          file_status status{};
          if (in_search) {
            dos_typed_spelling("d");
            if (dos_stat("D", &status) != 0 || find_first("d\\*.*", find_attributes, &record) != 0)
              return std::string("no search");
            path = "D\\f";
          } else {
            dos_typed_spelling("d/f");
          }
          std::string text = "stat " + code_text(dos_stat(path.c_str(), &status));
          text += ", chmod " + code_text(dos_chmod(path.c_str(), change));
          text += ", unlink " + code_text(dos_unlink(path.c_str()));
          if (in_search) find_close(&record);
          files_finish();
          return text;
        },
        true);
    EXPECT_EQ(results, r.removal_fails ? "stat ok, chmod ok, unlink -1/13" : "stat ok, chmod ok, unlink ok");
    EXPECT_EQ(mode_of("other"), r.removal_fails ? expected.after_refused : expected.after_removed);
    EXPECT_EQ(exists("d/f"), r.removal_fails);
    start_afresh();
  }
}

// A search pattern arrives lower-cased: it lists the directory the last
// successful status query found to be a directory, whichever of the case
// twins that was; a file found or a failed query in between changes nothing.
TEST_P(DeclaredRunTest, SearchListsTheDirectoryFoundLast) {
  make_dir("DATA");
  make_file("DATA/upper");
  make_dir("data");
  make_file("data/lower");
  make_file("plain");
  struct row {
    std::vector<const char*> stats;  // in order, before the search
    const char* listed;
  };
  const row rows[] = {
      {{"DATA"}, "upper"},
      {{"data"}, "lower"},
      {{"DATA", "data"}, "lower"},
      {{"data", "DATA"}, "upper"},
      {{"DATA", "DATA", "DATA"}, "upper"},
      {{"DATA", "plain"}, "upper"},
      {{"DATA", "DATA\\upper"}, "upper"},
      {{"data", "missing"}, "lower"},
  };
  // What each query finds: 1 a directory, 0 a file, -1 nothing (code 2).
  const std::map<std::string, int> found = {
      {"DATA", 1}, {"data", 1}, {"plain", 0}, {"DATA\\upper", 0}, {"missing", -1}};
  for (const row& r : rows) {
    std::string trace;
    for (const char* s : r.stats) trace += std::string(s) + " ";
    SCOPED_TRACE(trace);
    files_reset();
    dos_declare_run(run());
    file_status status{};
    for (const char* s : r.stats) {
      dos_typed_spelling(s);
      error_code = 0;
      const int expected = found.at(s);
      if (expected < 0) {
        ASSERT_EQ(dos_stat(s, &status), -1);
        ASSERT_EQ(error_code, 2);
      } else {
        ASSERT_EQ(dos_stat(s, &status), 0);
        ASSERT_EQ(status_is_directory(status), expected == 1);
      }
    }
    find_record record;
    std::vector<std::string> names;
    int result = find_first("data\\*.*", find_attributes, &record);
    for (; result == 0; result = find_next(&record)) names.push_back(record.name);
    EXPECT_EQ(result, find_no_more);
    EXPECT_EQ(error_code, 2);
    find_close(&record);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", r.listed}));
  }
  // Nothing was changed by looking.
  EXPECT_EQ(joined_lines(tree_snapshot(root)), "DATA/ 0755\nDATA/upper 0644\ndata/ 0755\ndata/lower 0644\nplain 0644\n");
}

// A status query changes nothing, whatever the run and however it is asked:
// of every entry in a search, in the search's order or twice, and of the
// same paths looked up.
TEST_P(DeclaredRunTest, StatusChangesNothing) {
  // Named one by one: a removing run that names no entry may remove whole
  // subdirectories once the walk has listed their parent.
  dos_declare_run(run(), true);
  make_dir("t");
  for (const char* name : {"a", "b", "c"}) make_file(std::string("t/") + name, 0444);
  make_file("t/d", 0644);
  make_dir("t/open", 0777);
  make_file("t/open/p", 0644);
  make_file("t/open/q", 0444);
  make_dir("t/sub");
  make_file("t/sub/e", 0644);
  make_file("t/z", 0644);
  hard_link("t/a", "out_a");
  const std::vector<std::string> before = tree_snapshot(root);
  file_status status{};
  dos_typed_spelling("t");
  ASSERT_EQ(dos_stat("T", &status), 0);
  find_record record;
  std::vector<std::string> names;
  int r = find_first("t\\*.*", find_attributes, &record);
  for (; r == 0; r = find_next(&record)) names.push_back(record.name);
  ASSERT_EQ(r, find_no_more);
  for (int pass = 0; pass < 2; ++pass)
    for (const std::string& name : names) {
      if (name == "." || name == "..") continue;
      EXPECT_EQ(dos_stat(("T\\" + name).c_str(), &status), 0) << name;
      EXPECT_EQ(status_is_directory(status), name == "open" || name == "sub") << name;
    }
  find_close(&record);
  for (const char* path : {"T\\A", "T\\b", "T\\OPEN\\P", "T\\open\\q", "T\\SUB", "T\\SUB\\E"}) {
    EXPECT_EQ(dos_stat(path, &status), 0) << path;
  }
  files_finish();
  EXPECT_EQ(joined_lines(tree_snapshot(root)), joined_lines(before));
}

// In the walk's order, each file's status, change and removal: whatever was
// done to the files after one of them ahead of the walk, each of the walk's
// own calls on them answers as making it then would have. Asked again after
// the last of them, its state is looked at afresh.
TEST_P(DeclaredRunTest, WalkOrderAnswersAsIfEachCallWereMadeThen) {
  // Files whose mode the run changes.
  const mode_t before = run() == file_run::set_read_only ? 0644 : 0444;
  const mode_t after = run() == file_run::set_read_only ? 0444 : 0644;
  const bool removing = run() == file_run::remove;
  dos_declare_run(run(), true);  // as above: only the files up to the next directory go ahead
  make_dir("t");
  for (const char* name : {"a", "b", "c", "d"}) make_file(std::string("t/") + name, before);
  make_dir("t/sub");
  make_file("t/sub/e", before);
  make_file("t/z", before);
  file_status status{};
  dos_typed_spelling("t");
  ASSERT_EQ(dos_stat("T", &status), 0);
  find_record record;
  ASSERT_EQ(find_first("t\\*.*", find_attributes, &record), 0);
  for (const char* name : {"T\\a", "T\\b", "T\\c", "T\\d"}) {
    SCOPED_TRACE(name);
    error_code = 0;
    EXPECT_EQ(dos_stat(name, &status), 0);
    EXPECT_FALSE(status_is_directory(status));
    EXPECT_EQ(dos_chmod(name, dos_mode_of(run())), 0);
    if (removing) {
      EXPECT_EQ(dos_unlink(name), 0);
    }
  }
  // Out of the walk's order, so only where nothing after it is pending.
  for (const char* name : {"T\\d"}) {
    SCOPED_TRACE(name);
    if (removing) {
      EXPECT_EQ(dos_stat(name, &status), -1);
      EXPECT_EQ(error_code, 2);
      EXPECT_EQ(dos_unlink(name), -1);
      EXPECT_EQ(error_code, 2);
    } else {
      EXPECT_EQ(dos_stat(name, &status), 0);
      EXPECT_EQ(dos_chmod(name, dos_mode_of(run())), 0);
    }
  }
  find_close(&record);
  files_finish();
  for (const char* name : {"t/a", "t/b", "t/c", "t/d"}) {
    if (removing) {
      EXPECT_FALSE(exists(name)) << name;
    } else {
      EXPECT_EQ(mode_of(name), after) << name;
    }
  }
  // The walk stopped before the directory: nothing from there on was done.
  EXPECT_EQ(mode_of("t/sub"), 0755u);
  EXPECT_EQ(mode_of("t/sub/e"), before);
  EXPECT_EQ(mode_of("t/z"), before);
}

// A run asked to stop names every entry it did, each once: those the walk
// was shown, then those done ahead of it, whose lines the services write
// themselves as they stop; every other entry is as it was.
TEST_P(DeclaredRunTest, StoppedRunDidExactlyWhatTheWalkWasShown) {
  const mode_t before = run() == file_run::set_read_only ? 0644 : 0444;
  const mode_t after = run() == file_run::set_read_only ? 0444 : 0644;
  const std::vector<std::string> files = {"a", "b", "c", "d", "e"};
  make_dir("t");
  for (const std::string& name : files) make_file("t/" + name, before);
  make_dir("t/sub");
  make_file("t/sub/f", before);
  make_file("t/z", before);
  const std::string report = in_child(
      [] {
        std::signal(SIGTERM, SIG_DFL);
        interruption_startup();
        // Named one by one (-v): the lines the services write for what was
        // done ahead go where the walk's are noted, after them.
        if (dup2(report_fd, 1) != 1) return std::string("no output");
        dos_declare_run(run(), true);
        dos_typed_spelling("t");
        file_status status{};
        find_record record;
        if (dos_stat("T", &status) != 0) return std::string("no status");
        std::vector<std::string> names;
        int r = find_first("t\\*.*", find_attributes, &record);
        for (; r == 0; r = find_next(&record)) names.push_back(record.name);
        for (const std::string& name : names) {
          if (name == "." || name == "..") continue;
          const std::string path = "T\\" + name;
          if (dos_stat(path.c_str(), &status) != 0) {
            report_now("(" + name + " " + code_text(-1) + ") ");
            continue;
          }
          report_now(name + " ");
          if (status_is_directory(status)) continue;  // not entered: the stop comes before
          dos_chmod(path.c_str(), dos_mode_of(run()));
          if (run() == file_run::remove && dos_unlink(path.c_str()) != 0) report_now("(unlink failed) ");
          if (name == "a") raise(SIGTERM);
        }
        find_close(&record);
        return std::string("never stopped");
      },
      false);
  const std::string ending = " [signal " + std::to_string(SIGTERM) + "]";
  ASSERT_GE(report.size(), ending.size());
  ASSERT_EQ(report.substr(report.size() - ending.size()), ending) << report;
  // "a " from the walk, then the services' lines "T\\b\r\n" and so on.
  std::vector<std::string> shown;
  std::istringstream words(report.substr(0, report.size() - ending.size()));
  for (std::string word; words >> word;) shown.push_back(word.rfind("T\\", 0) == 0 ? word.substr(2) : word);
  ASSERT_FALSE(shown.empty()) << report;
  EXPECT_EQ(shown.front(), "a");
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << "not in the walk's order: " << report;
  EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end()) << "named twice: " << report;
  for (const std::string& name : shown)
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << "shown past the stop: " << report;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const bool was_shown = std::find(shown.begin(), shown.end(), name) != shown.end();
    if (!was_shown) {
      EXPECT_EQ(mode_of("t/" + name), before);
    } else if (run() == file_run::remove) {
      EXPECT_FALSE(exists("t/" + name));
    } else {
      EXPECT_EQ(mode_of("t/" + name), after);
    }
  }
  EXPECT_EQ(mode_of("t/sub/f"), before);
  EXPECT_EQ(mode_of("t/z"), before);
  EXPECT_EQ(mode_of("t"), 0755u);
}

INSTANTIATE_TEST_SUITE_P(EveryRun, DeclaredRunTest,
                         ::testing::Values(file_run::clear_read_only, file_run::set_read_only, file_run::remove),
                         [](const ::testing::TestParamInfo<file_run>& info) { return run_name(info.param); });

}  // namespace
