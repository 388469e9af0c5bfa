// Standard output on a terminal, a file, a pipe, and where it cannot be
// written: the progress line that a terminal shows while a run works, and
// the status of a run whose output was lost. Every run is a child process
// as uid 65534 on a temporary tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using e2e::announced;
using e2e::crlf;
using e2e::temp_tree;

constexpr unsigned short columns = 60;
// Each removal waits this long (tests/e2e/shim.c), so that a tree of a few
// hundred files keeps kavrin busy for well over the quarter second before a
// progress line first shows, however fast the machine.
const std::string slow_removals = "KAVRIN_SHIM_SLOW_REMOVAL=3000";

// A slow pipe is non-blocking, one page long, and read only after a pause:
// its writer meets "try again" over and over.
enum class output_to { terminal, file, dev_full, closed_pipe, slow_pipe };

struct outcome {
  int status = -1;  // exit status, or -1 when the child did not exit
  int signal = 0;
  std::string out;  // what reached standard output (on a terminal, standard error too)
  std::string err;  // standard error, when it is not the terminal
};

std::string read_back(std::FILE* file) {
  std::string text;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

// Runs kavrin in tree's root as uid 65534 with standard output (and on a
// terminal standard error) where asked; slow runs have the shim slow their removals.
outcome run_with_output(const std::vector<std::string>& args, const temp_tree& tree, output_to where,
                        bool slow) {
  outcome result;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
      env_strings.push_back(*e);
  if (slow) {
    env_strings.push_back("LD_PRELOAD=" + e2e::shim_path());
    env_strings.push_back(slow_removals);
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_strings.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                          "verify_asan_link_order=0:detect_leaks=0");
  }
  const std::string program = e2e::runnable_copy();
  std::vector<std::string> arg_strings = {"kavrin"};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_fd = -1, master = -1;
  std::FILE* out_file = nullptr;
  std::FILE* err_file = std::tmpfile();
  if (!err_file) throw std::runtime_error("tmpfile");
  if (where == output_to::terminal) {
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    if (openpty(&master, &out_fd, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    // The bytes as kavrin wrote them: no LF to CR LF on the way.
    struct termios modes;
    tcgetattr(out_fd, &modes);
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(out_fd, TCSANOW, &modes);
    fcntl(master, F_SETFD, FD_CLOEXEC);
  } else if (where == output_to::file) {
    out_file = std::tmpfile();
    if (!out_file) throw std::runtime_error("tmpfile");
    out_fd = fileno(out_file);
  } else if (where == output_to::dev_full) {
    out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  } else if (where == output_to::closed_pipe) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    close(ends[0]);  // nobody will ever read it
    out_fd = ends[1];
  } else {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);  // shared with the child's descriptor
    master = ends[0];
    out_fd = ends[1];
  }
  if (out_fd < 0) throw std::runtime_error("output");

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(out_fd, 1) < 0) _exit(126);
    if (where == output_to::terminal) {
      if (setsid() < 0 || ioctl(out_fd, TIOCSCTTY, 0) != 0 || dup2(out_fd, 2) < 0) _exit(126);
    } else if (dup2(fileno(err_file), 2) < 0) {
      _exit(126);
    }
    // Ignored, so that a write to the closed pipe fails with EPIPE instead of ending the process.
    signal(SIGPIPE, where == output_to::closed_pipe ? SIG_IGN : SIG_DFL);
    if (chdir(tree.root().c_str()) != 0) _exit(126);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(e2e::nobody) != 0 || setuid(e2e::nobody) != 0))
      _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (where != output_to::file) close(out_fd);

  const std::time_t give_up = std::time(nullptr) + 300;
  if (where == output_to::slow_pipe) usleep(300000);
  if (master >= 0) {
    // Read until the other side (terminal or pipe) is closed by the child's end.
    for (;;) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) {
        if (std::time(nullptr) > give_up) break;
        continue;
      }
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      result.out.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
  }
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::time(nullptr) > give_up) kill(pid, SIGKILL);
    usleep(10000);
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (out_file) result.out = read_back(out_file);
  result.err = read_back(err_file);
  return result;
}

// The output with the progress lines taken out ("\r", a text without line
// ends or escapes, "\e[K"), and the texts that were drawn.
struct separated {
  std::string rest;
  std::vector<std::string> drawn;
};

separated without_progress(const std::string& bytes) {
  separated s;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\r') {
      std::size_t j = i + 1;
      while (j < bytes.size() && bytes[j] != '\r' && bytes[j] != '\n' && bytes[j] != '\x1b') ++j;
      if (bytes.compare(j, 3, "\x1b[K") == 0) {
        if (j > i + 1) s.drawn.push_back(bytes.substr(i + 1, j - i - 1));
        i = j + 3;
        continue;
      }
    }
    s.rest += bytes[i++];
  }
  return s;
}

// The screen a terminal of `columns` columns shows after these bytes (with
// no LF to CR LF of its own): its rows, then where the cursor stands.
std::string screen(const std::string& bytes) {
  std::vector<std::string> rows(1);
  std::size_t row = 0, col = 0;
  auto next_row = [&] {
    if (++row == rows.size()) rows.emplace_back();
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      next_row();
    } else if (c == '\x1b') {
      if (bytes.compare(i, 3, "\x1b[K") != 0) return "unexpected escape at byte " + std::to_string(i);
      if (rows[row].size() > col) rows[row].resize(col);
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      return "unexpected control byte at " + std::to_string(i);
    } else {
      if (col == columns) {  // the terminal wraps
        next_row();
        col = 0;
      }
      if (rows[row].size() < col) rows[row].resize(col, ' ');
      if (rows[row].size() == col) rows[row] += c;
      else rows[row][col] = c;
      ++col;
    }
  }
  std::string text;
  for (const auto& r : rows) text += r + "|\n";
  return text + "cursor at row " + std::to_string(row) + ", column " + std::to_string(col);
}

// The count at the start of a progress text, or -1.
long count_in(const std::string& drawn) {
  char* end = nullptr;
  const long n = std::strtol(drawn.c_str(), &end, 10);
  return end != drawn.c_str() && std::strncmp(end, " entr", 5) == 0 ? n : -1;
}

void fill(temp_tree& tree, const std::string& dir, int files) {
  tree.mkdir(dir);
  for (int i = 0; i < files; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/f%03d", i);
    tree.file(dir + name);
  }
}

// A name too long for the 60-column terminal, beside the progress count.
const std::string long_dir = "second-directory-whose-name-is-longer-than-the-terminal-is-wide";

TEST(Terminal, LongRunShowsHowFarItHasGotAndEndsWithTodaysScreen) {
  temp_tree tree;
  fill(tree, "first", 150);
  fill(tree, long_dir, 150);
  const long entries = 1 + 150 + 1 + 1 + 150;  // each operand and everything in them
  const outcome r = run_with_output({"-r", "first", "missing", long_dir}, tree, output_to::terminal, true);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(tree.exists("first"));
  EXPECT_FALSE(tree.exists(long_dir));

  const std::string today = announced({"MISSING: No such file or directory"});
  const separated s = without_progress(r.out);
  EXPECT_EQ(s.rest, today);
  EXPECT_EQ(screen(r.out), screen(today));

  ASSERT_FALSE(s.drawn.empty()) << r.out;
  bool part_way = false, named = false;
  for (const auto& text : s.drawn) {
    SCOPED_TRACE(text);
    const long n = count_in(text);
    EXPECT_GT(n, 0);
    if (n < entries) part_way = true;
    EXPECT_LT(text.size(), columns);
    if (text.find("(" + long_dir.substr(0, 20)) != std::string::npos) named = true;
  }
  EXPECT_TRUE(part_way);
  EXPECT_TRUE(named) << "the current operand is named once there are several";
  // The report came while a progress line was up: it was erased first and
  // the report line went out whole.
  EXPECT_LT(r.out.find(" entries done"), r.out.find("MISSING"));
  EXPECT_NE(r.out.find("\r\x1b[KMISSING: No such file or directory\r\n"), std::string::npos) << r.out;
}

// A silent run prints nothing, a verbose one a line per entry: neither has a
// progress line to show.
TEST(Terminal, SilentAndVerboseRunsShowNoProgress) {
  struct row {
    std::vector<std::string> args;
    std::string expected;
  };
  std::string verbose;
  for (int i = 0; i < 150; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "BIG\\f%03d\n", i);
    verbose += line;
  }
  verbose += "BIG\n";
  const row rows[] = {
      {{"-s", "-r", "big", "missing"}, ""},
      {{"-v", "-r", "big"}, crlf(verbose)},
  };
  for (const auto& rw : rows) {
    SCOPED_TRACE(rw.args[0]);
    temp_tree tree;
    fill(tree, "big", 150);
    const outcome r = run_with_output(rw.args, tree, output_to::terminal, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, rw.expected);
    EXPECT_FALSE(tree.exists("big"));
  }
}

// Where nobody watches, the bytes are today's, however long the run.
TEST(Terminal, FilesAndPipesGetTodaysBytes) {
  const std::string today = announced({"MISSING: No such file or directory"});
  {
    SCOPED_TRACE("file");
    temp_tree tree;
    fill(tree, "big", 150);
    const outcome r = run_with_output({"-r", "big", "missing", "big"}, tree, output_to::file, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, today + "BIG: No such file or directory\r\n");
    EXPECT_EQ(r.err, "");
  }
  {
    SCOPED_TRACE("pipe");
    temp_tree tree;
    fill(tree, "big", 150);
    e2e::run_options options = e2e::in(tree);
    options.preload_shim = true;
    options.env.push_back(slow_removals);
    const e2e::run_result r = e2e::run_kavrin({"-r", "big", "missing", "big"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, today + "BIG: No such file or directory\r\n");
    EXPECT_EQ(r.err, "");
  }
}

// Standard output that says "try again" (a non-blocking pipe or terminal,
// as another program may leave it) is waited for, not taken for a failure.
TEST(UnwritableOutput, NonBlockingOutputIsWaitedFor) {
  temp_tree tree;
  fill(tree, "big", 900);
  std::string expected;
  for (int i = 0; i < 900; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "BIG\\f%03d\n", i);
    expected += line;
  }
  const outcome r = run_with_output({"-v", "-r", "big"}, tree, output_to::slow_pipe, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, crlf(expected + "BIG\n"));
  EXPECT_FALSE(tree.exists("big"));
}

// Output that cannot be written: the work is still done, the loss is said
// once on standard error, and the status is 1. A run that writes nothing has
// lost nothing.
TEST(UnwritableOutput, IsSaidOnceOnStandardErrorWithStatusOne) {
  struct row {
    const char* what;
    output_to where;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const row rows[] = {
      {"full device", output_to::dev_full, {"-r", "big", "missing"}, 1, "kavrin: No space left on device\r\n"},
      {"full device, verbose", output_to::dev_full, {"-v", "-r", "big"}, 1, "kavrin: No space left on device\r\n"},
      {"closed pipe", output_to::closed_pipe, {"-r", "big", "missing"}, 1, "kavrin: Broken pipe\r\n"},
      {"full device, nothing to write", output_to::dev_full, {"-s", "-r", "big", "missing"}, 0, ""},
  };
  for (const auto& rw : rows) {
    SCOPED_TRACE(rw.what);
    temp_tree tree;
    fill(tree, "big", 20);
    const outcome r = run_with_output(rw.args, tree, rw.where, false);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, rw.status);
    EXPECT_EQ(r.err, rw.err);
    EXPECT_FALSE(tree.exists("big"));
  }
}

}  // namespace
