// Names that host tools list, however hostile, never lead the built program
// to another file; and the host's root directory is never an operand.
//
// The hostile names live in a sticky, world-writable directory deep inside
// the test's own tree, so that each of them, split at its backslashes the
// way a DOS path would be, still lands inside the tree: they climb at most
// two levels. Names beginning with a backslash reach kavrin only in forms
// holding "/" (find's output, "./*"), never bare.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using e2e::crlf;
using e2e::run_kavrin;
using e2e::run_options;
using e2e::run_result;
using e2e::snapshot;
using e2e::temp_tree;

// ------------------------------------------------ names from host tools

// Where find and the shell run, and the sticky directory below it.
const std::string work = "a/b/c";
const std::string sticky = "a/b/c/s";

// Each, read as a DOS path from the sticky directory, names a victim outside
// it: c/x, b/x, the directory b (which holds everything), c/victim.
const std::vector<std::string> hostile_names = {
    "\\..\\x", "..\\..\\x", "\\x", "..\\..", "\\..\\victim", "\\..\\victim\\", "x\\", "..\\victim\\f",
};
// Names holding a newline: safe through -exec and "./*", but a names file
// cannot carry them (each line is a name of its own), so never through -f.
const std::vector<std::string> newline_names = {"nl\n..\\..\\x", "\n\\..\\x"};

// The tree: victims owned by uid 65534 (so that a misread name could remove
// them) beside and above the sticky directory, which holds the hostile names.
void make_tree(temp_tree& t, bool with_newlines) {
  t.mkdir("a");
  t.mkdir("a/b");
  t.mkdir("a/b/c");
  // Read-only, so that a default run's misread name would show as well.
  t.file("a/x", "a/x", 0444);
  t.file("a/b/x", "b/x", 0444);
  t.file("a/b/c/x", "c/x", 0444);
  t.mkdir("a/b/c/victim");
  t.file("a/b/c/victim/f", "victim/f", 0444);
  t.mkdir(sticky, 01777);
  for (const auto& n : hostile_names) t.file(sticky + "/" + n, "hostile");
  if (with_newlines)
    for (const auto& n : newline_names) t.file(sticky + "/" + n, "hostile");
}

// The snapshot of everything but the sticky directory's entries (its own
// mode included).
std::vector<std::string> outside_sticky(const temp_tree& t) {
  std::vector<std::string> kept;
  const std::string inside = sticky + "/";
  for (const auto& line : snapshot(t)) {
    if (line.compare(0, inside.size(), inside) == 0 && line.size() > inside.size() && line[inside.size()] != ' ')
      continue;
    kept.push_back(line);
  }
  return kept;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// How the names reach kavrin: a shell script run as uid 65534 from the
// directory above the sticky one, with $K the program under test.
struct form {
  const char* what;
  const char* script;
  bool carries_newlines;
};
const form forms[] = {
    {"find -exec", "find s -type f -exec \"$K\" -r -v {} +", true},
    {"find -exec, absolute", "find \"$PWD/s\" -type f -exec \"$K\" -r -v {} +", true},
    {"find | -f -", "find s -type f | \"$K\" -r -v -f -", false},
    {"find -exec, default run", "find s -type f -exec \"$K\" -v {} +", true},
    {"./* in the sticky directory", "cd s && \"$K\" -r -v ./* ./.[!.]* ./..?*", true},
};

run_result run_form(const temp_tree& t, const form& f) {
  run_options o;
  o.program = "/bin/sh";
  o.argv0 = "sh";
  o.cwd = t.path(work);
  o.env = {"K=" + e2e::runnable_copy()};
  o.timeout_seconds = 120;
  return run_kavrin({"-c", f.script}, o);
}

TEST(HostNames, ListedNamesNeverReachAnotherFile) {
  REQUIRE_UNPRIVILEGED_RUNS();
  for (const auto& f : forms) {
    SCOPED_TRACE(f.what);
    temp_tree t;
    make_tree(t, f.carries_newlines);
    const auto before = outside_sticky(t);
    const run_result r = run_form(t, f);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(joined_lines(outside_sticky(t)), joined_lines(before)) << r.out;
    // Every hostile file was removed (or, for a default run, kept), as the
    // name it is: nothing else was done in its place.
    const bool removes = std::strstr(f.script, " -r ") != nullptr;
    for (const auto& n : hostile_names) EXPECT_EQ(t.exists(sticky + "/" + n), !removes) << n;
    if (f.carries_newlines) {
      for (const auto& n : newline_names) EXPECT_EQ(t.exists(sticky + "/" + n), !removes) << n;
    }
  }
}

// Another user deletes the hostile names and makes them again, as files or
// directories, in a loop, while kavrin works through what find listed: a
// name gone between the listing and kavrin's lookup must not be read any
// other way either.
pid_t start_churning(const std::string& dir, bool with_newlines) {
  std::vector<std::string> names = hostile_names;
  if (with_newlines) names.insert(names.end(), newline_names.begin(), newline_names.end());
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (setgroups(0, nullptr) != 0 || setgid(e2e::nobody) != 0 || setuid(e2e::nobody) != 0) _exit(1);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) _exit(1);
  for (unsigned round = 0;; ++round) {
    for (const auto& n : names) {
      if (unlinkat(fd, n.c_str(), 0) != 0) unlinkat(fd, n.c_str(), AT_REMOVEDIR);
      if (round % 2 == 0) {
        const int made = openat(fd, n.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (made >= 0) close(made);
      } else {
        mkdirat(fd, n.c_str(), 0755);
      }
    }
  }
}

TEST(HostNames, ListedNamesNeverReachAnotherFileWhileTheyAreRecreated) {
  REQUIRE_UNPRIVILEGED_RUNS();
  for (const auto& f : forms) {
    SCOPED_TRACE(f.what);
    temp_tree t;
    make_tree(t, f.carries_newlines);
    const auto before = outside_sticky(t);
    const pid_t churner = start_churning(t.path(sticky), f.carries_newlines);
    ASSERT_GT(churner, 0);
    std::vector<run_result> runs;
    for (int round = 0; round < 15; ++round) runs.push_back(run_form(t, f));
    kill(churner, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(churner, &status, 0), churner);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the churning process ended early: " << status;
    for (const auto& r : runs) {
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.signal, 0) << r.out << r.err;
      // find itself fails (status 1) on names that vanish under it.
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.out << r.err;
    }
    EXPECT_EQ(joined_lines(outside_sticky(t)), joined_lines(before));
  }
}

// Each way a typed spelling is read, through the driver: the printed name
// is the rewritten DOS form whichever entry it found.
TEST(HostNames, TypedSpellingsFindTheEntryTheyName) {
  struct row {
    std::vector<std::string> args;
    std::string absent;  // removed before the run, or ""
    std::string out;     // before CR LF
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  };
  const std::vector<row> rows = {
      // An existing entry named exactly: that entry.
      {{"-r", "-v", "a\\b"}, "", "A\\B\n", {"a\\b"}, {"a/b", "victim"}},
      {{"-r", "-v", "tmp/\\..\\victim"}, "", "TMP\\\\..\\VICTIM\n", {"tmp/\\..\\victim"}, {"victim"}},
      {{"-r", "-v", "old/sub\\f"}, "", "OLD\\SUB\\F\n", {"old/sub\\f"}, {"old/sub/f"}},
      // A spelling holding "/": a host path, case-blind per component, or nothing.
      {{"-r", "-v", "TMP/\\..\\VICTIM"}, "", "TMP\\\\..\\VICTIM\n", {"tmp/\\..\\victim"}, {"victim"}},
      {{"-r", "tmp/\\..\\victim"}, "tmp/\\..\\victim",
       "Please wait...\nTMP\\\\..\\VICTIM: No such file or directory\n", {}, {"victim", "tmp"}},
      {{"-r", "./tmp/..\\victim"}, "", "Please wait...\n.\\TMP\\..\\VICTIM: No such file or directory\n", {},
       {"victim"}},
      {{"-r", "old/sub\\f"}, "old/sub\\f", "Please wait...\nOLD\\SUB\\F: No such file or directory\n", {},
       {"old/sub/f"}},
      // Otherwise a DOS path, as ever.
      {{"-r", "-v", "a\\b"}, "a\\b", "A\\B\n", {"a/b"}, {"victim"}},
      {{"-r", "-v", "old\\sub\\f"}, "", "OLD\\SUB\\F\n", {"old/sub/f"}, {"old/sub\\f"}},
      {{"-r", "-v", "tmp\\..\\victim"}, "", "TMP\\..\\VICTIM\n", {"victim"}, {"tmp/\\..\\victim"}},
      {{"-r", "-v", "old\\sub\\"}, "", "OLD\\SUB\\\\f\nOLD\\SUB\\\n", {"old/sub"}, {"old/sub\\f"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(e2e::joined(r.args));
    temp_tree t;
    t.mkdir("a");
    t.file("a/b");
    t.file("a\\b");
    t.mkdir("tmp");
    t.file("tmp/\\..\\victim");
    t.file("victim");
    t.mkdir("old");
    t.mkdir("old/sub");
    t.file("old/sub/f");
    t.file("old/sub\\f");
    if (!r.absent.empty()) {
      ASSERT_EQ(unlink(t.path(r.absent).c_str()), 0);
    }
    const run_result res = run_kavrin(r.args, e2e::in(t));
    EXPECT_EQ(res.out, crlf(r.out));
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    for (const auto& g : r.gone) EXPECT_FALSE(t.exists(g)) << g;
    for (const auto& k : r.kept) EXPECT_TRUE(t.exists(k)) << k;
  }
}

// A names-file word is looked up as written, by the same rules, and printed
// as written.
TEST(HostNames, NamesFileWordsAreReadTheSameWay) {
  temp_tree t;
  t.mkdir("tmp");
  t.file("tmp/\\..\\victim");
  t.file("victim");
  t.file("gone");
  const run_result r = run_kavrin({"-r", "-v", "-f", "-"}, e2e::in(t, "tmp/\\..\\victim\ntmp/\\..\\gone\n"));
  EXPECT_EQ(r.out, crlf("tmp/\\..\\victim\ntmp/\\..\\gone: No such file or directory\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(t.exists("tmp/\\..\\victim"));
  EXPECT_TRUE(t.exists("victim"));
  EXPECT_TRUE(t.exists("gone"));
}

// ------------------------------------------------------- the host's root

// The test's tree made a root directory of its own: kavrin runs in it
// through chroot, as uid 65534, so that "/" is the tree and a fault costs
// nothing outside it. It holds a copy of the program, the shared libraries
// the program needs (owned by root), and files uid 65534 could change.
class jail {
 public:
  jail() {
    const std::string program = e2e::runnable_copy();
    copy_in(program, "kavrin", 0755);
    FILE* pipe = popen(("ldd '" + program + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string text = line;
      std::size_t at = text.find("=> ");
      at = at == std::string::npos ? text.find('/') : at + 3;
      if (at == std::string::npos || at >= text.size() || text[at] != '/') continue;
      const std::string library = text.substr(at, text.find_first_of(" \n", at) - at);
      library_dirs(library.substr(1));
      copy_in(library, library.substr(1), 0755);
      tree.chown(library.substr(1), 0, 0);
    }
    pclose(pipe);
    tree.mkdir("v");
    tree.file("v/ro", "ro", 0444);
    tree.file("v/rw", "rw", 0644);
    tree.file("top", "top", 0644);
    tree.symlink("/", "rootlink");
  }

  struct result {
    int status = -1;  // exit status; -1 for anything else
    std::string out, err;
  };

  // Runs /kavrin with args in the jail, or (run_program false) only makes
  // sure the child could enter it and drop to uid 65534.
  result run(const std::vector<std::string>& args, const std::string& input = "", bool run_program = true) {
    struct stat expected;
    result res;
    if (stat(tree.root().c_str(), &expected) != 0) return res;
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return res;
    std::vector<std::string> arg_text = {"kavrin"};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return res;
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Nothing runs unless the root directory now is the tree itself.
      struct stat root;
      if (!bind_root_at.empty()) {
        // The tree also appears inside itself, in a mount namespace of this
        // child's own that ends with it.
        const std::string at = tree.path(bind_root_at);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(tree.root().c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
          _exit(123);
      }
      if (chdir(tree.root().c_str()) != 0 || chroot(".") != 0) _exit(124);
      if (stat("/", &root) != 0 || root.st_dev != expected.st_dev || root.st_ino != expected.st_ino) _exit(125);
      if (setgroups(0, nullptr) != 0 || setgid(e2e::nobody) != 0 || setuid(e2e::nobody) != 0) _exit(126);
      if (getuid() != e2e::nobody || geteuid() != e2e::nobody || getegid() != e2e::nobody) _exit(126);
      if (!run_program) _exit(0);
      execve("/kavrin", argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      // the child reports what it did not get
    }
    close(in[1]);
    read_all(out[0], &res.out);
    read_all(err[0], &res.err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
  }

  // Whether the program runs in the jail at all: a run without names.
  bool runs_program() {
    const result idle = run({});
    return idle.status == 0 && idle.out == crlf("Please wait...\n") && idle.err.empty();
  }

  temp_tree tree;
  std::string bind_root_at;  // if set, the root directory is mounted there too

 private:
  static void read_all(int fd, std::string* into) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      into->append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  }

  void copy_in(const std::string& from, const std::string& rel, mode_t mode) {
    std::string content;
    if (FILE* f = std::fopen(from.c_str(), "rb")) {
      char buf[1 << 16];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
      std::fclose(f);
    }
    tree.file(rel, content, mode);
  }

  // The directories of a library's path, owned by root.
  void library_dirs(const std::string& rel) {
    for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      const std::string dir = rel.substr(0, slash);
      if (tree.is_dir(dir)) continue;
      tree.mkdir(dir);
      tree.chown(dir, 0, 0);
    }
  }
};

// The jail's snapshot, with the program's and libraries' contents shown
// by a digest, so that a failure prints something readable.
std::vector<std::string> state_of(const jail& j) {
  std::vector<std::string> lines = snapshot(j.tree);
  for (auto& line : lines) {
    if (line.size() <= 200) continue;
    const std::size_t mode_end = line.find(' ', line.find(' ') + 1);
    line = line.substr(0, mode_end) + " #" + std::to_string(std::hash<std::string>{}(line));
  }
  return lines;
}

// The operand as the driver prints it.
std::string dos_form(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c == '/') c = '\\';
  }
  return text;
}

TEST(HostRoot, EverySpellingOfTheRootIsRefusedAndNothingUnderItIsTouched) {
  REQUIRE_UNPRIVILEGED_RUNS();
  jail j;
  const jail::result entered = j.run({}, "", false);
  if (entered.status != 0) GTEST_SKIP() << "chroot is not permitted here (child status " << entered.status << ")";
  // A sanitizer build cannot run without /proc (it reads even its options
  // there), which the jail has not got: the test is then skipped.
  if (!j.runs_program()) GTEST_SKIP() << "the program does not run in a bare root directory";

  const std::vector<std::string> spellings = {
      "/", "\\", "//", "/..", "\\.", "/.", "\\..\\..", ".", "..", "v/..", "V\\..", "/v/../", "./v/../..",
      "rootlink/", "ROOTLINK\\", "rootlink/.", "rootlink/..",
  };
  std::string refused;
  for (const auto& s : spellings) refused += dos_form(s) + ": Permission denied\n";
  const auto before = state_of(j);
  const std::vector<std::vector<std::string>> runs = {{"-r"}, {"-m0"}, {}, {"-r", "-s"}};
  for (const auto& options : runs) {
    SCOPED_TRACE(e2e::joined(options));
    std::vector<std::string> args = options;
    args.insert(args.end(), spellings.begin(), spellings.end());
    const jail::result r = j.run(args);
    const bool silent = options.size() > 1;
    EXPECT_EQ(r.out, crlf(silent ? "" : "Please wait...\n" + refused));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(joined_lines(state_of(j)), joined_lines(before));
  }
  // Names-file words are refused as written.
  const jail::result words = j.run({"-r", "-v", "-f", "-"}, "/\n\\\n//\n.\nv/..\nrootlink/\n");
  EXPECT_EQ(words.out, crlf("/: Permission denied\n\\: Permission denied\n//: Permission denied\n"
                            ".: Permission denied\nv/..: Permission denied\nrootlink/: Permission denied\n"));
  EXPECT_EQ(words.status, 0);
  EXPECT_EQ(joined_lines(state_of(j)), joined_lines(before));
  // The same run may remove what it is given below the root.
  const jail::result below = j.run({"-r", "-v", "/top", "v"});
  EXPECT_EQ(below.out, crlf("\\TOP\nV\\ro\nV\\rw\nV\n"));
  EXPECT_FALSE(j.tree.exists("top"));
  EXPECT_FALSE(j.tree.exists("v"));
  EXPECT_TRUE(j.tree.exists("kavrin"));
}

// The root met inside a tree (here through a mount of it there) is never
// searched either: the walk reports it and touches nothing under it.
TEST(HostRoot, TheRootMetInsideATreeIsNotSearched) {
  REQUIRE_UNPRIVILEGED_RUNS();
  struct row {
    std::string option;
    std::string out;  // before CR LF
    std::vector<std::pair<std::string, std::string>> changes;  // snapshot line, and what it becomes ("" gone)
  };
  const std::vector<row> rows = {
      {"-m0", "Please wait...\nV\\m: Permission denied\n", {{"v/ 0755", "v/ 0555"}, {"v/rw 0644 rw", "v/rw 0444 rw"}}},
      {"-r", "Please wait...\nV\\m: Permission denied\nV: Permission denied\n",
       {{"v/ro 0444 ro", ""}, {"v/rw 0644 rw", ""}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.option);
    jail j;
    j.tree.mkdir("v/m");
    j.bind_root_at = "v/m";
    const jail::result entered = j.run({}, "", false);
    if (entered.status != 0)
      GTEST_SKIP() << "a private mount namespace and chroot are not permitted here (child status "
                   << entered.status << ")";
    if (!j.runs_program()) GTEST_SKIP() << "the program does not run in a bare root directory";
    const jail::result seen = j.run({"-m0", "/v/m/top"});
    ASSERT_EQ(seen.out, crlf("Please wait...\n")) << seen.err;
    ASSERT_EQ(j.tree.mode("top"), 0444u) << "the mount is not there";
    j.tree.chmod("top", 0644);
    std::vector<std::string> expected;
    for (const auto& line : state_of(j)) {
      std::string now = line;
      for (const auto& [was, becomes] : r.changes)
        if (line == was) now = becomes;
      if (!now.empty()) expected.push_back(now);
    }
    const jail::result res = j.run({r.option, "v"});
    EXPECT_EQ(res.out, crlf(r.out));
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(joined_lines(state_of(j)), joined_lines(expected));
  }
}

}  // namespace
