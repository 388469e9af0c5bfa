// Interrupted runs: SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE at any
// moment of a run stops kavrin in order, and promptly. Every line printed
// names an entry the run removed or changed, every entry removed or changed
// is printed, once, in the walk's order, no directory keeps permissions it
// did not have, and the process dies by the signal. The trees are read-only:
// kavrin runs unprivileged on them, as 65534 when the tests run as root and
// as the user running them otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/ioctl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e/harness.h"

namespace {

using namespace e2e;

// Output lines (CR LF) as tree paths: "T\a\f1" is "T/a/f1". A cut line
// (no CR LF at the end) is kept as "CUT:" and its text.
std::vector<std::string> printed_paths(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back("CUT:" + out.substr(at));
      break;
    }
    std::string line = out.substr(at, end - at);
    std::replace(line.begin(), line.end(), '\\', '/');
    lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

// Every entry below the tree's root with its permission bits.
std::map<std::string, mode_t> modes_of(const temp_tree& tree) {
  std::map<std::string, mode_t> modes;
  for (auto [rel, mode] : tree.modes()) {
    if (rel.back() == '/') rel.pop_back();
    modes[rel] = mode;
  }
  return modes;
}

// The tree every interrupted run starts from: read-only directories and
// files, directories between the files so that work ahead stops at them,
// and one directory larger than the window work ahead may cover.
void build(temp_tree& tree, mode_t dir_mode, mode_t file_mode, mode_t other_file_mode) {
  tree.mkdir("T");
  tree.mkdir("T/a");
  for (int i = 0; i < 12; ++i)
    tree.file("T/a/f" + std::to_string(i), "x", i % 3 == 0 ? other_file_mode : file_mode);
  tree.mkdir("T/a/deep");
  tree.mkdir("T/a/deep/er");
  tree.file("T/a/deep/er/leaf", "x", file_mode);
  tree.mkdir("T/a/deep/er/est");
  tree.file("T/a/g", "x", file_mode);
  tree.mkdir("T/big");
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "n%03d", i);
    tree.file(std::string("T/big/") + name, "", i % 4 == 0 ? other_file_mode : file_mode);
    if (i == 150) tree.mkdir("T/big/n150d");
  }
  tree.file("T/big/n150d/inner", "x", file_mode);
  tree.chmod("T/big/n150d", dir_mode);
  tree.mkdir("T/empty");
  tree.file("T/z", "x", file_mode);
  for (const char* dir : {"T/a/deep/er/est", "T/a/deep/er", "T/a/deep", "T/a", "T/big", "T/empty", "T"})
    tree.chmod(dir, dir_mode);
}

// Each line once, in the order a whole run prints them: the whole run's
// lines with some left out (a stopped run names what is gone, also what work
// ahead removed past the walk's place, and nothing still there).
void expect_in_walk_order(const std::vector<std::string>& lines, const std::vector<std::string>& whole_lines,
                          const std::string& out) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    while (at < whole_lines.size() && whole_lines[at] != line) ++at;
    if (at == whole_lines.size()) {
      ADD_FAILURE() << "'" << line << "' is not in a whole run's output after the lines before it:\n" << out;
      return;
    }
    ++at;
  }
}

struct build_under_test {
  const char* name;
  std::string program;  // "" for the binary under test
};

std::vector<build_under_test> builds() { return {{"fast", ""}, {"reference", KAVRIN_REFERENCE}}; }

constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr long signal_count = sizeof signals / sizeof signals[0];

struct interrupted_case {
  const char* what;
  std::vector<std::string> args;
  std::function<void(temp_tree&)> make;  // the tree it starts from
  // Whether an entry that is still there was changed by the run.
  std::function<bool(mode_t before, mode_t after)> changed;
  const char* moment;  // the shim's kind of call after which the signal comes
  int points;          // how many moments, spread evenly over the run (at most one a call)
  std::vector<output_kind> outputs{output_kind::file, output_kind::pipe, output_kind::terminal};
};

// What the shim recorded once the program's handler had run.
struct late_record {
  bool armed = false;    // the program's handlers ran inside the shim's
  bool handled = false;  // the handler ran
  std::map<std::string, int> removals_by_thread;  // "TID walk|other" -> removals entered
  std::map<std::string, std::string> names;       // and the names they removed
  std::map<std::string, std::vector<std::string>> paths;
  // fchmod by threads other than the walk's: "MODE PATH", before the
  // handler ran and after it.
  std::vector<std::string> other_changes_before, other_changes_after;
};

late_record read_late(const std::string& text) {
  late_record r;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line == "armed") r.armed = true;
    else if (line == "signal") r.handled = true;
    else if (line.rfind("fchmod other before ", 0) == 0) r.other_changes_before.push_back(line.substr(20));
    else if (line.rfind("fchmod other after ", 0) == 0) r.other_changes_after.push_back(line.substr(19));
    else if (line.rfind("removal ", 0) == 0) {
      // "TID ROLE NAME": counted by thread, the names kept to show.
      const std::size_t role_end = line.find(' ', line.find(' ', 8) + 1);
      const std::string thread = line.substr(8, role_end - 8);
      ++r.removals_by_thread[thread];
      r.names[thread] += " " + line.substr(role_end + 1);
      r.paths[thread].push_back(line.substr(role_end + 1));
    }
    at = end + 1;
  }
  return r;
}

void expect_prompt_stop(const late_record& late);

// The moments of the given kind a whole run makes on a fresh tree.
long moments_of_whole_run(const build_under_test& b, const interrupted_case& c, std::vector<std::string>* lines) {
  temp_tree tree;
  c.make(tree);
  temp_tree scratch;
  const std::string count_file = scratch.path("moments");
  const finished whole = run(with(b.program, c.args, tree.root(), c.outputs.front(),
                                  {std::string("KAVRIN_SHIM_SIGNAL_ON=") + c.moment, "KAVRIN_SHIM_MOMENTS_FILE=" + count_file}));
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err, "");
  *lines = printed_paths(whole.out);
  return std::atol(scratch.read("moments").c_str());
}

void check_interrupted_runs(const interrupted_case& c) {
  for (const auto& b : builds()) {
    std::vector<std::string> whole_lines;
    const long total = moments_of_whole_run(b, c, &whole_lines);
    // Work ahead answers many status queries from memory: a build may make few.
    ASSERT_GE(total, 5) << b.name << ": too few moments to interrupt at";
    const long points = std::min<long>(c.points, total);
    for (long k = 0; k < points; ++k) {
      const long after = 1 + (total - 1) * k / (points - 1);
      const int sig = signals[k % signal_count];
      const output_kind out = c.outputs[(k / signal_count) % c.outputs.size()];
      SCOPED_TRACE(std::string(b.name) + " build, " + c.what + ", signal " + strsignal(sig) + " after " + c.moment +
                   " " + std::to_string(after) + " of " + std::to_string(total) + ", output to a " + name_of(out));
      temp_tree tree;
      c.make(tree);
      temp_tree scratch;
      const auto before = modes_of(tree);
      const finished r = run(with(b.program, c.args, tree.root(), out,
                                  {std::string("KAVRIN_SHIM_SIGNAL_ON=") + c.moment,
                                   "KAVRIN_SHIM_SIGNAL_AFTER=" + std::to_string(after),
                                   "KAVRIN_SHIM_SIGNAL=" + std::to_string(sig),
                                   "KAVRIN_SHIM_LATE_FILE=" + scratch.path("late")}));
      ASSERT_FALSE(r.timed_out);
      if (c.args.front() == "-r") expect_prompt_stop(read_late(scratch.read("late")));
      EXPECT_EQ(r.signal, sig) << "exit status " << r.status << ", stderr: " << r.err;
      EXPECT_EQ(r.err, "");
      const auto after_modes = modes_of(tree);
      const std::vector<std::string> lines = printed_paths(r.out);
      expect_in_walk_order(lines, whole_lines, r.out);
      // A line 'NAME: reason' reports that NAME, printed before it, failed.
      std::set<std::string> shown, failed;
      for (const auto& line : lines) {
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) shown.insert(line);
        else failed.insert(line.substr(0, colon));
      }
      for (const auto& name : failed) EXPECT_EQ(shown.count(name), 1u) << name << " failed before its line";
      for (const auto& [rel, mode] : before) {
        const auto now = after_modes.find(rel);
        const bool done = now == after_modes.end() || c.changed(mode, now->second);
        const bool tried = shown.count(rel) != 0 && failed.count(rel) == 0;
        EXPECT_EQ(done, tried) << rel << (done ? " was done but not printed" : " was printed but not done");
        // Whatever the run did not do is as it was, permissions included:
        // a directory opened up for removals is put back.
        if (now != after_modes.end() && !done) {
          EXPECT_EQ(octal(now->second), octal(mode)) << rel;
        }
      }
    }
  }
}

void read_only_tree(temp_tree& tree) { build(tree, 0555, 0444, 0644); }

// A directory others may write to, owned by root, where uid 65534 may not
// remove root's file: work ahead fails on it, and a stopped run that still
// shows the files done ahead past it tries it again in its place, as the
// walk would, and reports it.
void tree_with_a_file_that_stays(temp_tree& tree) {
  tree.mkdir("T");
  tree.mkdir("T/s", 0777);
  for (int i = 0; i < 40; ++i) tree.file("T/s/a" + std::to_string(10 + i), "x", 0444);
  tree.chown("T/s/a25", 0, 0);
  tree.chown("T/s", 0, 0);
  tree.chmod("T/s", 01777);
  tree.file("T/z", "x", 0444);
}

// A removing run changes nothing it leaves in place.
bool removed_only(mode_t, mode_t) { return false; }

// Any thread's: threads beside the walk share the files of its directories,
// so the walk's own count of changes differs between runs.
TEST(InterruptTest, RemovalStopsInOrderAfterAnyChange) {
  check_interrupted_runs({"-r -v", {"-r", "-v", "T"}, read_only_tree, removed_only, "any-change", 60});
}

// Whichever thread makes the removal after which the signal comes: the run
// stops there, and names what is gone, also what work ahead removed past the
// walk's place.
TEST(InterruptTest, RemovalStopsPromptlyAfterAnyRemoval) {
  check_interrupted_runs({"-r -v", {"-r", "-v", "T"}, read_only_tree, removed_only, "removed", 32});
}

TEST(InterruptTest, FileThatCouldNotGoAheadIsTriedAgainInItsPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "the tree holds root's entries: needs root to build";
  check_interrupted_runs({"-r -v", {"-r", "-v", "T"}, tree_with_a_file_that_stays, removed_only, "change", 30});
}

TEST(InterruptTest, RemovalStopsInOrderAfterAnyStatusQuery) {
  check_interrupted_runs({"-r -v", {"-r", "-v", "T"}, read_only_tree, removed_only, "status", 18});
}

// On a terminal every line goes out as it is printed: a signal right after
// a file's line still lets its removal happen, and nothing after it.
TEST(InterruptTest, RemovalStopsInOrderAfterAnyLineOnATerminal) {
  check_interrupted_runs({"-r -v", {"-r", "-v", "T"}, read_only_tree, removed_only, "write", 18,
                          {output_kind::terminal}});
}

TEST(InterruptTest, SettingReadOnlyStopsInOrder) {
  check_interrupted_runs({"-m0 -v", {"-m0", "-v", "T"}, [](temp_tree& t) { build(t, 0755, 0644, 0664); },
                          [](mode_t before, mode_t after) { return after != before; },
                          "change", 18});
}

// Work ahead runs only a little ahead of what has been printed: stopped at
// the second line on a terminal, most of a large directory is still there.
// (Work ahead in an operand starts after the walk's own first removal, which
// comes after the first line: the second is the first it can run ahead of.)
TEST(InterruptTest, WorkAheadStaysCloseToTheOutput) {
  constexpr int files = 2000;
  temp_tree tree;
  tree.mkdir("T");
  for (int i = 0; i < files; ++i) tree.file("T/f" + std::to_string(i));
  const finished r = run(with("", {"-r", "-v", "T"}, tree.root(), output_kind::terminal,
                              {"KAVRIN_SHIM_SIGNAL_ON=write", "KAVRIN_SHIM_SIGNAL_AFTER=2", "KAVRIN_SHIM_SIGNAL=2"}));
  EXPECT_EQ(r.signal, SIGINT);
  const std::size_t left = tree.listing().size() - 1;  // not counting T itself
  const std::size_t printed = printed_paths(r.out).size();
  EXPECT_EQ(printed + left, static_cast<std::size_t>(files));
  EXPECT_GT(left, static_cast<std::size_t>(files) * 3 / 4) << printed << " removed before the second line could be stopped";
}

// Without -v the only line is the first one; it must not be lost either.
// The signal comes after the 40th removal by any thread: on this read-only
// tree workers make most of them where the build has workers, and may hold
// T/big opened up. (How far they got before the stop is theirs: under
// ThreadSanitizer, which runs the handler only at the walk's next call,
// they may have emptied T/big. Only the walk removes T, and it stops first.)
TEST(InterruptTest, PleaseWaitIsWrittenBeforeTheProcessDies) {
  for (const int sig : signals) {
    for (const output_kind out : {output_kind::file, output_kind::pipe}) {
      SCOPED_TRACE(strsignal(sig));
      temp_tree tree;
      build(tree, 0555, 0444, 0644);
      const finished r = run(with("", {"-r", "T"}, tree.root(), out,
                                  {"KAVRIN_SHIM_SIGNAL_ON=removed", "KAVRIN_SHIM_SIGNAL_AFTER=40",
                                   "KAVRIN_SHIM_SIGNAL=" + std::to_string(sig)}));
      EXPECT_EQ(r.signal, sig) << name_of(out);
      EXPECT_EQ(r.out, "Please wait...\r\n") << name_of(out);
      EXPECT_TRUE(tree.exists("T")) << name_of(out);
      for (const auto& [rel, mode] : modes_of(tree)) {
        if (tree.is_dir(rel)) {
          EXPECT_EQ(octal(mode), octal(0555)) << rel << " was left opened up, " << name_of(out);
        }
      }
    }
  }
}

// ------------------------------------------------ runs that name no entry
//
// Without -v no line is owed for an entry removed, so the fast build may hand
// parts of the tree to other threads. Whenever the signal comes, whoever
// removes what: the process dies by it, its output is the start of a whole
// run's, nothing outside the tree changes, everything still there has the
// permissions it had (a directory opened up is put back), and once the
// program's handler has run, no thread starts more than the one removal it
// may already have been about to make.

// Directories the width of several handings out, with subdirectories
// below them, beside a read-only directory the walk alone may open up, a
// directory of root's where uid 65534 may not remove root's file (a report),
// a name the walk cannot spell, and links and a hard link to the outside
// directory O, which must stay as it is.
void wide_tree(temp_tree& tree) {
  tree.mkdir("O");
  tree.file("O/kept", "outside", 0444);
  tree.mkdir("O/dir");
  tree.file("O/dir/in", "outside");
  tree.mkdir("T");
  for (int d = 0; d < 6; ++d) {
    const std::string dir = "T/d" + std::to_string(d);
    tree.mkdir(dir);
    for (int f = 0; f < 6; ++f) tree.file(dir + "/f" + std::to_string(f), "x", f % 2 ? 0444 : 0644);
    for (int s = 0; s < 3; ++s) {
      tree.mkdir(dir + "/s" + std::to_string(s));
      for (int f = 0; f < 3; ++f) tree.file(dir + "/s" + std::to_string(s) + "/g" + std::to_string(f), "x");
      tree.mkdir(dir + "/s" + std::to_string(s) + "/deeper");
      tree.file(dir + "/s" + std::to_string(s) + "/deeper/h", "x");
    }
    tree.mkdir(dir + "/empty");
  }
  tree.file("T/d1/x\\y", "x");
  tree.symlink("../../O", "T/d2/to_outside");
  tree.symlink("../../O/kept", "T/d2/to_kept");
  tree.symlink("missing", "T/d2/dangling");
  if (::link(tree.path("O/kept").c_str(), tree.path("T/d3/hard").c_str()) != 0)
    ADD_FAILURE() << "cannot link T/d3/hard: " << std::strerror(errno);
  tree.mkdir("T/d4/ro");
  for (int f = 0; f < 4; ++f) tree.file("T/d4/ro/r" + std::to_string(f), "x", 0444);
  tree.mkdir("T/d4/ro/sub");
  tree.file("T/d4/ro/sub/r", "x", 0444);
  tree.chmod("T/d4/ro/sub", 0555);
  tree.chmod("T/d4/ro", 0555);
  tree.mkdir("T/d5/shared");
  tree.file("T/d5/shared/mine", "x");
  tree.file("T/d5/shared/roots", "x");
  tree.chown("T/d5/shared/roots", 0, 0);
  tree.chown("T/d5/shared", 0, 0);
  tree.chmod("T/d5/shared", 01777);
}

// The eager build hands work to other threads at every chance, so that a
// small tree reaches every way of stopping them; KAVRIN_EAGER_BINARY names
// another copy of it (one built with ThreadSanitizer, say).
std::string eager_binary() {
  const char* chosen = std::getenv("KAVRIN_EAGER_BINARY");
  return chosen && *chosen ? chosen : KAVRIN_EAGER;
}

std::vector<build_under_test> threaded_builds() {
  return {{"fast", ""}, {"eager", eager_binary()}, {"reference", KAVRIN_REFERENCE}};
}

// The permission bits of every entry of T still there, and everything of O.
struct tree_picture {
  std::map<std::string, mode_t> in_t;
  std::vector<std::string> outside;
};

tree_picture picture(const temp_tree& tree) {
  tree_picture p;
  for (const auto& [rel, mode] : modes_of(tree))
    if (rel == "T" || rel.rfind("T/", 0) == 0) p.in_t[rel] = mode;
  for (const auto& line : snapshot(tree))
    if (line.rfind("T/", 0) != 0 && line.rfind("T ", 0) != 0) p.outside.push_back(line);
  return p;
}

// The output without the progress line a run on a terminal may draw when it
// lasts ("\rTEXT\x1b[K", erased with "\r\x1b[K"): when it comes depends
// on the clock, and a whole run written to a file has none.
std::string without_progress(std::string out) {
  for (std::size_t at = 0; (at = out.find('\r', at)) != std::string::npos;) {
    const std::size_t end = out.find("\x1b[K", at);
    if (at + 1 < out.size() && out[at + 1] != '\n' && end != std::string::npos &&
        out.find('\n', at) > end) {
      out.erase(at, end + 3 - at);
    } else {
      ++at;
    }
  }
  return out;
}

// Once the program's handler has run, each thread finishes at most the
// removal it was about to make: one name (the walk's own may take two calls
// for it, the second once its directory is opened up), and nothing more.
void expect_prompt_stop(const late_record& late) {
  ASSERT_TRUE(late.armed) << "the shim saw no handler installed: nothing can be checked";
  EXPECT_TRUE(late.handled) << "the program's handler never ran";
  for (const auto& [thread, paths] : late.paths) {
    const std::set<std::string> names(paths.begin(), paths.end());
    const bool walk = thread.find(" walk") != std::string::npos;
    EXPECT_LE(names.size(), 1u) << "thread " << thread << " started removals of " << names.size()
                                << " names after the signal was handled:" << late.names.at(thread);
    if (!walk) {
      EXPECT_LE(paths.size(), 1u) << "thread " << thread << ":" << late.names.at(thread);
    }
  }
}

// The same tree made read-only, as kavrin's users meet it: every directory
// of T 0555 (but the shared one) and every file 0444. The workers then open
// directories up as they go, and a stop finds them holding some.
void read_only_wide_tree(temp_tree& tree) {
  wide_tree(tree);
  std::vector<std::string> directories;
  for (const auto& [rel, mode] : tree.modes()) {
    if (rel.rfind("T", 0) != 0 || tree.is_symlink(rel) || rel.find("shared") != std::string::npos) continue;
    if (rel.back() == '/') directories.push_back(rel.substr(0, rel.size() - 1));
    else tree.chmod(rel, 0444);
  }
  // Deepest first, so that each is still writable while those inside it change.
  std::sort(directories.begin(), directories.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const auto& dir : directories) tree.chmod(dir, 0555);
}

// An opening up recorded by the shim ("MODE PATH"): a mode with owner write
// on a path inside T.
bool opens_up_in_t(const std::string& change) {
  const mode_t mode = static_cast<mode_t>(std::stoul(change.substr(0, change.find(' ')), nullptr, 8));
  return (mode & 0200) != 0 && change.find("/T") != std::string::npos;
}

void check_unnamed_interruptions(const std::vector<std::string>& args, int points, bool read_only = false) {
  if (geteuid() != 0) GTEST_SKIP() << "the tree holds root's entries: needs root to build";
  const auto make = read_only ? read_only_wide_tree : wide_tree;
  for (const auto& b : threaded_builds()) {
    // Runs stopped while another thread had a directory opened up.
    int stopped_opened_up = 0;
    // The whole run: its output, and how many removals succeed in it (the
    // same number whichever thread makes each).
    std::string whole_out;
    long total = 0;
    {
      temp_tree tree;
      make(tree);
      temp_tree scratch;
      const finished whole = run(with(b.program, args, tree.root(), output_kind::file,
                                      {"KAVRIN_SHIM_SIGNAL_ON=removed", "KAVRIN_SHIM_MOMENTS_FILE=" + scratch.path("moments")}));
      ASSERT_EQ(whole.status, 0) << b.name << ": " << whole.err;
      EXPECT_EQ(whole.err, "");
      whole_out = whole.out;
      total = std::atol(scratch.read("moments").c_str());
      const tree_picture after = picture(tree);
      // The entries uid 65534 may not remove stay, and their directories.
      EXPECT_TRUE(after.in_t.count("T/d5/shared/roots")) << b.name;
      EXPECT_FALSE(after.in_t.count("T/d4/ro")) << b.name << ": the read-only directory was not opened up";
      ASSERT_GT(total, 100) << b.name << ": too few removals to interrupt";
    }
    for (int k = 0; k < points; ++k) {
      const long after = 1 + (total - 2) * k / (points - 1);
      const int sig = signals[k % signal_count];
      const output_kind out = std::vector<output_kind>{output_kind::file, output_kind::pipe,
                                                       output_kind::terminal}[(k / signal_count) % 3];
      SCOPED_TRACE(std::string(b.name) + " build, " + joined(args) + ", signal " + strsignal(sig) +
                   " after removal " + std::to_string(after) + " of " + std::to_string(total) + ", output to a " +
                   name_of(out));
      temp_tree tree;
      make(tree);
      temp_tree scratch;
      const std::string late_file = scratch.path("late");
      const tree_picture before = picture(tree);
      const finished r = run(with(b.program, args, tree.root(), out,
                                  {"KAVRIN_SHIM_SIGNAL_ON=removed", "KAVRIN_SHIM_SIGNAL_AFTER=" + std::to_string(after),
                                   "KAVRIN_SHIM_SIGNAL=" + std::to_string(sig), "KAVRIN_SHIM_LATE_FILE=" + late_file,
                                   // Other threads are then mostly in the middle of a directory.
                                   "KAVRIN_SHIM_SLOW_OTHERS=300"}));
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.signal, sig) << "exit status " << r.status << ", stderr: " << r.err;
      EXPECT_EQ(r.err, "");
      const std::string shown = out == output_kind::terminal ? without_progress(r.out) : r.out;
      EXPECT_EQ(whole_out.compare(0, shown.size(), shown), 0)
          << "not the start of a whole run's output:\n" << r.out << "\nwhole run:\n" << whole_out;
      const tree_picture now = picture(tree);
      EXPECT_EQ(now.outside, before.outside) << "the run changed something outside T";
      // A directory whose removal was reported failed got owner write from
      // the walk just before (the DOS order); nothing else changed.
      std::set<std::string> reported;
      for (const auto& line : printed_paths(shown))
        if (const std::size_t colon = line.find(": "); colon != std::string::npos) reported.insert(line.substr(0, colon));
      for (const auto& [rel, mode] : now.in_t) {
        const auto was = before.in_t.find(rel);
        ASSERT_NE(was, before.in_t.end()) << rel << " is new";
        const mode_t expected = reported.count(rel) && tree.is_dir(rel) ? was->second | 0200 : was->second;
        EXPECT_EQ(octal(mode), octal(expected)) << rel << " keeps permissions it did not have";
      }
      // The removals counted before the signal are done; what else went is
      // what was under way, at most one call a thread.
      const std::size_t removed = before.in_t.size() - now.in_t.size();
      EXPECT_GE(removed, static_cast<std::size_t>(after));
      const late_record late = read_late(scratch.read("late"));
      expect_prompt_stop(late);
      // Another thread had opened a directory up, and put one back in the stop.
      const auto& before_stop = late.other_changes_before;
      if (std::any_of(before_stop.begin(), before_stop.end(), opens_up_in_t) &&
          std::any_of(late.other_changes_after.begin(), late.other_changes_after.end(),
                      [](const std::string& change) { return !opens_up_in_t(change); }))
        ++stopped_opened_up;
    }
    // The eager build's workers, slowed, are inside their directories at
    // nearly every point: the test stops some that opened theirs up.
    if (read_only && b.name == std::string("eager")) {
      EXPECT_GT(stopped_opened_up, 0) << "no run was stopped while a worker held a directory it had opened up";
    }
  }
}

TEST(InterruptTest, UnnamedRemovalStopsAtAnyRemoval) { check_unnamed_interruptions({"-r", "T"}, 24); }

TEST(InterruptTest, SilentRemovalStopsAtAnyRemoval) { check_unnamed_interruptions({"-r", "-s", "T"}, 18); }

// On a read-only tree the workers open directories up: stopped anywhere,
// every directory still there has its permissions back, as a stopped walk
// leaves those it opened up and had not finished.
TEST(InterruptTest, UnnamedRemovalOfAReadOnlyTreeStopsAtAnyRemoval) {
  check_unnamed_interruptions({"-r", "T"}, 24, true);
}

// Names read from a pipe that stays open: kavrin waits for the next name,
// and a signal ends the wait at once, whenever it comes.
TEST(InterruptTest, WaitingForNamesStopsOnASignal) {
  for (const int sig : signals) {
    temp_tree tree;
    build(tree, 0555, 0444, 0644);
    bool sent = false;
    launch how = with("", {"-r", "-v", "-f", "-"}, tree.root(), output_kind::pipe);
    how.input = "T/a/g\n";
    how.watch = [&](const std::string& out, pid_t child) {
      if (!sent && out.find("\r\n") != std::string::npos) {
        kill(child, sig);
        sent = true;
      }
    };
    const finished r = run(how);
    ASSERT_FALSE(r.timed_out) << strsignal(sig);
    EXPECT_EQ(r.signal, sig) << "exit status " << r.status;
    EXPECT_EQ(r.out, "T/a/g\r\n");
    EXPECT_FALSE(tree.exists("T/a/g"));
    EXPECT_TRUE(tree.exists("T/a/f1"));
    EXPECT_EQ(octal(tree.mode("T/a")), octal(0555));
  }
}

// A hangup that was ignored when kavrin started (nohup) stays ignored.
TEST(InterruptTest, IgnoredHangupIsStillIgnored) {
  temp_tree tree;
  build(tree, 0555, 0444, 0644);
  launch how = with("", {"-r", "T"}, tree.root(), output_kind::pipe,
                    {"KAVRIN_SHIM_SIGNAL_ON=removed", "KAVRIN_SHIM_SIGNAL_AFTER=40", "KAVRIN_SHIM_SIGNAL=1"});
  how.ignore_hangup = true;
  const finished r = run(how);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Please wait...\r\n");
  EXPECT_FALSE(tree.exists("T"));
}


// --------------------------------------------- a reader that goes away, a second signal

// Read-only directories of files with long names: a few hundred kilobytes of
// -v lines, more than the output's buffer and a pipe hold together.
void wide_read_only_tree(temp_tree& tree, int dirs, int files) {
  tree.mkdir("T");
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = "T/d" + std::to_string(d);
    tree.mkdir(dir);
    for (int f = 0; f < files; ++f) {
      char name[64];
      std::snprintf(name, sizeof name, "/a-file-with-a-rather-long-name-%05d", f);
      tree.file(dir + name, "", 0444);
    }
    tree.chmod(dir, 0555);
  }
  tree.chmod("T", 0555);
}

// Every directory still there has the permissions it started with.
void expect_directories_put_back(const temp_tree& tree) {
  for (const auto& [rel, mode] : modes_of(tree)) {
    if (tree.is_dir(rel)) {
      EXPECT_EQ(octal(mode), octal(0555)) << rel << " was left opened up";
    }
  }
}

// kavrin -r -v T | head -n 1, and a reader gone before the first line: the
// run stops as on Ctrl+C, directories put back, and dies by SIGPIPE, so that
// the shell sees 141 as after rm.
TEST(InterruptTest, ReaderThatGoesAwayStopsTheRunInOrder) {
  for (const auto& b : builds()) {
    for (const std::size_t lines : {std::size_t{1}, std::size_t{0}}) {
      SCOPED_TRACE(std::string(b.name) + " build, the reader reads " + std::to_string(lines) + " lines");
      temp_tree tree;
      wide_read_only_tree(tree, 3, 2000);
      launch how = with(b.program, {"-r", "-v", "T"}, tree.root(), output_kind::pipe);
      how.lines_read = lines;
      const finished r = run(how);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.signal, SIGPIPE) << "exit status " << r.status << ", stderr: " << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(tree.exists("T")) << "the run went on to the end";
      expect_directories_put_back(tree);
    }
    // All of a small run's output goes at its end: the reader is gone by
    // then, and the run, its work done, still ends by the signal.
    SCOPED_TRACE(std::string(b.name) + " build, a small tree");
    temp_tree tree;
    wide_read_only_tree(tree, 1, 10);
    launch how = with(b.program, {"-r", "-v", "T"}, tree.root(), output_kind::pipe);
    how.lines_read = 0;
    const finished r = run(how);
    EXPECT_EQ(r.signal, SIGPIPE) << "exit status " << r.status << ", stderr: " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(tree.exists("T"));
  }
}

// Ctrl+C on kavrin -r -v T | wc -l reaches both: the stop then writes to a
// reader that is gone, and the run still ends by SIGINT, in order.
TEST(InterruptTest, SignalThatAlsoEndedTheReaderStillStopsInOrder) {
  for (const auto& b : builds()) {
    SCOPED_TRACE(std::string(b.name) + " build");
    temp_tree tree;
    wide_read_only_tree(tree, 2, 1000);
    launch how = with(b.program, {"-r", "-v", "T"}, tree.root(), output_kind::pipe,
                      {"KAVRIN_SHIM_SIGNAL_ON=removed", "KAVRIN_SHIM_SIGNAL_AFTER=500", "KAVRIN_SHIM_SIGNAL=2"});
    how.lines_read = 0;
    const finished r = run(how);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGINT) << "exit status " << r.status << ", stderr: " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(tree.exists("T/d1"));
    expect_directories_put_back(tree);
  }
}

// With SIGPIPE ignored, a broken pipe is the output's own failure: the work
// goes on to the end, and the run says so once, with status 1.
TEST(InterruptTest, BrokenPipeWithSigpipeIgnoredFinishesTheWork) {
  for (const auto& b : builds()) {
    SCOPED_TRACE(std::string(b.name) + " build");
    temp_tree tree;
    wide_read_only_tree(tree, 2, 2000);
    launch how = with(b.program, {"-r", "-v", "T"}, tree.root(), output_kind::pipe);
    how.lines_read = 1;
    how.ignore_pipe = true;
    const finished r = run(how);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavrin: Broken pipe\r\n");
    EXPECT_FALSE(tree.exists("T"));
  }
}

// A run whose output waits on a full pipe stops only once it can write: a
// second signal ends it at once.
TEST(InterruptTest, SecondSignalDuringTheStopEndsTheProcessAtOnce) {
  for (const auto& b : builds()) {
    SCOPED_TRACE(std::string(b.name) + " build");
    temp_tree tree;
    wide_read_only_tree(tree, 1, 8000);
    launch how = with(b.program, {"-r", "-v", "T"}, tree.root(), output_kind::pipe);
    how.output_stalls = true;
    bool sent = false;
    how.tick = [&](pid_t child, int out_read) {
      int queued = 0;
      const int capacity = fcntl(out_read, F_GETPIPE_SZ);
      if (sent || capacity <= 0 || ioctl(out_read, FIONREAD, &queued) != 0 || queued < capacity) return;
      // Both at once: the first starts the stop, which waits to write; the
      // second comes while it does.
      kill(child, SIGINT);
      kill(child, SIGTERM);
      sent = true;
    };
    const finished r = run(how);
    ASSERT_FALSE(r.timed_out) << "the second signal did not end the run";
    EXPECT_TRUE(sent) << "the output never filled the pipe";
    EXPECT_EQ(r.signal, SIGTERM) << "exit status " << r.status;
  }
}

}  // namespace
