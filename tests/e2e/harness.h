// Runs the built kavrin as a child process on real temporary trees.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace e2e {

constexpr uid_t nobody = 65534;

struct run_result {
  int status = -1;      // exit status, or -1 when the child did not exit normally
  int signal = 0;       // the signal that ended it, if any
  bool timed_out = false;
  std::string out;      // standard output, byte for byte
  std::string err;      // standard error and handle 2
  long peak_rss_kib = 0;  // the child's peak resident set (wait4's ru_maxrss), in KiB;
                          // it includes the copy of this process the child starts as
};

struct run_options {
  std::string cwd;                 // working directory of the child (default: unchanged)
  std::string input;               // bytes fed to standard input (closed after them)
  bool unprivileged = true;        // drop to uid/gid 65534 before exec (when we are root)
  std::vector<std::string> env;    // extra NAME=VALUE entries
  bool preload_shim = false;       // LD_PRELOAD the test shim (tests/e2e/shim.c)
  int timeout_seconds = 300;
  std::string argv0 = "kavrin";    // what the child sees as its program path
  std::string ulimit_nofile;       // if set, soft and hard open-file limit for the child
  rlim_t address_space_kib = 0;    // if set, the child's address-space limit
  rlim_t stack_kib = 0;            // if set, the child's stack limit (its first thread's stack)
  // A conversation on standard input: called at the start and each time
  // standard output grows, with all of it so far; it may append to the input
  // (fed after input) and returns true once the input is complete (it is then
  // closed when fed). Without it the input is complete from the start.
  std::function<bool(const std::string& out, std::string* input)> dialogue;
  std::string program;             // if set, the binary to run instead of the one under test
};

// Runs kavrin with args (not counting argv[0]). The program is the one this
// suite was built with, or the one KAVRIN_E2E_BINARY names, so that the suite
// can be pointed at a separately built variant.
run_result run_kavrin(const std::vector<std::string>& args, const run_options& options = {});

// The copy of program that run_kavrin runs (the binary under test when
// program is empty), and the shim beside it: for tests that start kavrin
// themselves (on a pseudo-terminal, through sh or find, or with standard
// output elsewhere than a pipe). Both are readable and executable by uid 65534.
std::string runnable_copy(const std::string& program = "");
std::string shim_path();

// Removes the copies that run_kavrin makes of the programs it runs (done at
// exit anyway). Makes no allocation, so a signal handler may call it.
void remove_program_copies();

// Where temporary trees and copies go: $TMPDIR, or /tmp.
std::string temp_directory();

// Removes what test programs killed outright left behind: the directories
// PREFIXPID-* in the temporary directory whose PID is no longer running.
void remove_leftovers(const std::string& prefix);

// True when this process can drop to uid 65534 (it runs as root): tests about
// permissions mean something only then.
bool can_drop_privileges();

// Skips a test about owners and permissions where kavrin cannot run as 65534.
#define REQUIRE_UNPRIVILEGED_RUNS()                                                   \
  do {                                                                                \
    if (!e2e::can_drop_privileges())                                                  \
      GTEST_SKIP() << "permissions mean nothing here unless kavrin runs as uid 65534"; \
  } while (0)

// A temporary directory, owned by uid/gid 65534 when we are root, removed with
// everything in it at the end (however deep). Paths given to the helpers are relative to it.
class temp_tree {
 public:
  explicit temp_tree(bool owned_by_nobody = true);
  // The same, made in the directory base instead of the temporary directory.
  temp_tree(bool owned_by_nobody, const std::string& base);
  ~temp_tree();
  temp_tree(const temp_tree&) = delete;
  temp_tree& operator=(const temp_tree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  void mkdir(const std::string& rel, mode_t mode = 0755);
  void file(const std::string& rel, const std::string& content = "", mode_t mode = 0644);
  void symlink(const std::string& target, const std::string& rel);
  void fifo(const std::string& rel, mode_t mode = 0644);
  void chmod(const std::string& rel, mode_t mode);
  // Gives rel (not following links) to another owner, e.g. root.
  void chown(const std::string& rel, uid_t uid, gid_t gid);

  bool exists(const std::string& rel) const;   // lstat succeeds
  mode_t mode(const std::string& rel) const;   // permission bits (lstat), -1 cast if missing
  bool is_symlink(const std::string& rel) const;
  bool is_dir(const std::string& rel) const;
  std::string link_target(const std::string& rel) const;  // "" unless a symbolic link
  std::string read(const std::string& rel) const;
  // Every path below the root, relative, sorted, directories with a trailing "/".
  std::vector<std::string> listing() const;
  // Every path of listing() with its permission bits, in the same order.
  std::vector<std::pair<std::string, mode_t>> modes() const;

 private:
  void own(const std::string& full) const;
  std::string root_;
  bool by_nobody_;
};

// A run as uid 65534 from inside the tree's root, where the operands live,
// with input on its standard input.
run_options in(const temp_tree& tree, const std::string& input = "");

// Standard output of a plain run (no -v, no -s) that reports these lines.
std::string announced(const std::vector<std::string>& lines);

// Permission bits as four octal digits, for messages and comparisons.
std::string octal(mode_t mode);

// The words separated by single spaces.
std::string joined(const std::vector<std::string>& words);

// Everything a run could change in a tree it must not touch: each entry with
// its mode, a file's content, a link's target, and the root's own mode.
std::vector<std::string> snapshot(const temp_tree& tree);

// "a\nb\n" with CR LF line ends: the DOS text form of a string.
std::string crlf(const std::string& text);

// ------------------------------------------- runs watched while they last
//
// For tests that signal a run or act while it goes on: kavrin is started as
// uid 65534 (when we are root) with the shim preloaded, every stopping signal
// at its default action and none blocked.

enum class output_kind { file, pipe, terminal };

const char* name_of(output_kind kind);

struct finished {
  int status = -1;  // exit status, or -1
  int signal = 0;   // the signal that ended it
  bool timed_out = false;
  std::string out, err;
};

struct launch {
  std::string program;  // "" for the binary under test
  std::vector<std::string> args;
  std::string cwd;
  output_kind out = output_kind::pipe;
  std::vector<std::string> env;  // the shim's settings; the shim is preloaded
  bool ignore_hangup = false;    // start with SIGHUP ignored, as nohup does
  bool ignore_pipe = false;      // start with SIGPIPE ignored, as some shells and services do
  // A pipe's reader that reads this many lines, then goes away (head -n N);
  // 0: it is gone before kavrin writes anything.
  std::size_t lines_read = SIZE_MAX;
  // A pipe's reader that reads nothing until the run ends: kavrin's writes
  // wait once the pipe is full.
  bool output_stalls = false;
  // Called about every 100 ms while the run goes on.
  std::function<void(pid_t child, int out_read)> tick;
  // Fed on standard input. With watch, standard input then stays open until
  // the run ends, and watch sees the output so far each time it grows.
  std::string input;
  std::function<void(const std::string& out, pid_t child)> watch;
  int timeout_seconds = 60;  // then the child is killed and the run timed out
};

launch with(std::string program, std::vector<std::string> args, std::string cwd, output_kind out,
            std::vector<std::string> env = {});

// Starts kavrin as uid 65534 with standard output on a file, a pipe or a
// terminal (raw, so the bytes are kavrin's own), and collects what it wrote.
finished run(const launch& how);

}  // namespace e2e
