// Names read from a names file or standard input: every wait for them ends
// on a signal, a closed standard handle never becomes one of kavrin's own
// descriptors, and input that cannot be taken as text (a NUL byte, a failed
// read) is reported, never dropped. And the safe way to hand find's names
// over, whatever they hold.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "e2e/harness.h"

namespace {

using e2e::temp_tree;

struct build_under_test {
  const char* name;
  std::string program;  // "" for the binary under test
};

std::vector<build_under_test> builds() { return {{"fast", ""}, {"reference", KAVRIN_REFERENCE}}; }

constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The operand ro/f makes the walk open up the read-only directory ro for a
// removal and put it back; everything else stays as it is.
void make_tree(temp_tree& t) {
  t.mkdir("ro");
  t.file("ro/f", "f", 0444);
  t.file("ro/g", "g", 0444);
  t.chmod("ro", 0555);
  t.file("keep", "keep", 0444);
}

// Whether the process has the file at path open.
bool holds(pid_t pid, const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return false;
  const std::string wanted = real;
  std::free(real);
  DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!fds) return false;
  bool found = false;
  while (const struct dirent* e = readdir(fds)) {
    char target[4096];
    const ssize_t n = readlinkat(dirfd(fds), e->d_name, target, sizeof target);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted) found = true;
  }
  closedir(fds);
  return found;
}

// Whether the process has taken in everything on the pipe that is its
// standard input.
bool input_taken(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int unread = -1;
  const bool taken = ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
  close(fd);
  return taken;
}

// Acts once, as soon as ready() says the run waits where the test wants it,
// or after about ten seconds all the same (a build that never gets there
// then shows what it does instead).
std::function<void(pid_t, int)> once_ready(std::function<bool(pid_t)> ready, std::function<void(pid_t)> act) {
  auto ticks = std::make_shared<int>(0);
  return [=](pid_t child, int) {
    if (*ticks < 0) return;
    if (ready(child) || ++*ticks > 100) {
      *ticks = -1;
      act(child);
    }
  };
}

// Opens the FIFO for writing (there is a reader), writes text and closes it.
void write_fifo(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path << " for writing: " << std::strerror(errno);
    return;
  }
  if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    ADD_FAILURE() << "cannot write to " << path;
  close(fd);
}

// Where a run waits for names that do not come: the byte-order-mark check,
// with one byte of a mark read and the rest still to come on standard input,
// or the opening of a FIFO that no writer has opened.
struct waiting_case {
  const char* what;
  bool fifo;
};
const waiting_case waits[] = {{"the byte-order-mark check", false}, {"a FIFO with no writer", true}};

// A run that removes ro/f and then waits as the case says: with sig 0 the
// whole run, whose input then ends without a name, else one that sig stops
// once it waits.
e2e::launch waiting_run(const build_under_test& b, const waiting_case& c, const temp_tree& t,
                        const std::string& fifo, int sig) {
  e2e::launch how = e2e::with(b.program, {"-r", "-v", "-f", c.fifo ? fifo : "-", "ro/f"}, t.root(),
                              e2e::output_kind::pipe);
  how.timeout_seconds = 30;
  if (c.fifo) {
    // The whole run's writer opens the FIFO and goes without a word.
    how.tick = once_ready([fifo](pid_t child) { return holds(child, fifo); },
                          [fifo, sig](pid_t child) {
                            if (sig) kill(child, sig);
                            else write_fifo(fifo, "");
                          });
  } else if (sig) {
    how.input = "\xEF";
    how.watch = [](const std::string&, pid_t) {};  // standard input stays open
    how.tick = once_ready(input_taken, [sig](pid_t child) { kill(child, sig); });
  }
  return how;
}

// Waiting for names that do not come, a run is stopped by SIGINT, SIGTERM,
// SIGHUP or SIGQUIT at once: it dies by the signal, having written the lines of what it
// did, the directory it opened up put back, nothing else changed (the tree
// is as a whole run with no names to read leaves it).
TEST(NamesInput, WaitForNamesEndsOnASignal) {
  for (const auto& b : builds()) {
    for (const auto& c : waits) {
      temp_tree whole_tree, fifos;
      make_tree(whole_tree);
      fifos.fifo("F");
      const e2e::finished whole = e2e::run(waiting_run(b, c, whole_tree, fifos.path("F"), 0));
      ASSERT_FALSE(whole.timed_out) << b.name << ", " << c.what;
      ASSERT_EQ(whole.status, 0) << b.name << ", " << c.what << ": " << whole.err;
      ASSERT_EQ(whole.out, "RO\\F\r\n");
      EXPECT_FALSE(whole_tree.exists("ro/f"));
      EXPECT_TRUE(whole_tree.exists("ro/g"));
      EXPECT_EQ(e2e::octal(whole_tree.mode("ro")), "0555");
      for (const int sig : signals) {
        SCOPED_TRACE(std::string(b.name) + " build, waiting in " + c.what + ", " + strsignal(sig));
        temp_tree t;
        make_tree(t);

        const e2e::finished r = e2e::run(waiting_run(b, c, t, fifos.path("F"), sig));

        if (r.timed_out) {
          ADD_FAILURE() << "the signal did not end the wait";
          continue;
        }
        EXPECT_EQ(r.signal, sig) << "exit status " << r.status << ", stderr: " << r.err;
        EXPECT_EQ(r.out, whole.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(e2e::snapshot(t), e2e::snapshot(whole_tree));
      }
    }
  }
}

// A names file that is a FIFO is opened at once; its writer may come later.
// What it writes is read, and a writer that goes without writing is an
// empty names file.
TEST(NamesInput, FifoWriterThatComesLaterIsWaitedFor) {
  struct row {
    const char* what;
    std::string written;
    std::string out;
  };
  const row rows[] = {
      {"names written", "ro/g\nkeep\n", "RO\\F\r\nro/g\r\nkeep\r\n"},
      {"nothing written", "", "RO\\F\r\n"},
  };
  for (const auto& b : builds()) {
    for (const auto& w : rows) {
      SCOPED_TRACE(std::string(b.name) + " build, " + w.what);
      temp_tree t, fifos;
      make_tree(t);
      fifos.fifo("F");
      const std::string fifo = fifos.path("F");
      e2e::launch how = e2e::with(b.program, {"-r", "-v", "-f", fifo, "ro/f"}, t.root(), e2e::output_kind::pipe);
      how.timeout_seconds = 30;
      const std::string text = w.written;
      how.tick = once_ready([fifo](pid_t child) { return holds(child, fifo); },
                            [fifo, text](pid_t) { write_fifo(fifo, text); });

      const e2e::finished r = e2e::run(how);

      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, w.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(t.exists("ro/g"), w.written.empty());
      EXPECT_EQ(t.exists("keep"), w.written.empty());
    }
  }
}

// A script run in the tree's root (as uid 65534 when we are root), with $K
// the build's program.
e2e::run_result run_script(const build_under_test& b, const temp_tree& t, const std::string& script) {
  e2e::run_options o;
  o.program = "/bin/sh";
  o.argv0 = "sh";
  o.cwd = t.root();
  o.env = {"K=" + e2e::runnable_copy(b.program)};
  o.timeout_seconds = 30;
  return e2e::run_kavrin({"-c", script}, o);
}

// A standard handle closed when kavrin starts is none of its own descriptors
// later: standard input closed is a names file whose read fails (EBADF, code
// 9), reported at once, never a wait on kavrin's own wake-up pipe; standard
// output closed is output that cannot be written, the work done all the same.
TEST(NamesInput, ClosedStandardHandlesStayClosed) {
  struct row {
    const char* script;
    std::string out, err;
    bool removes;  // of the operand gone
  };
  const row rows[] = {
      {"\"$K\" -v -f - <&-", "-: Bad file number\r\n", "", false},
      {"\"$K\" -r -s -f - gone <&-", "-: Bad file number\r\n", "", true},
      {"\"$K\" -r -v gone >&-", "", "kavrin: Bad file descriptor\r\n", true},
      {"\"$K\" -r -v -f - gone <&- >&-", "", "kavrin: Bad file descriptor\r\n", true},
      {"\"$K\" -r -v -f - gone <&- >&- 2>&-", "", "", true},
  };
  for (const auto& b : builds()) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(b.name) + " build: " + row.script);
      temp_tree t;
      t.file("gone");

      const e2e::run_result r = run_script(b, t, row.script);

      if (r.timed_out) {
        ADD_FAILURE() << "kavrin did not return";
        continue;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, row.out);
      EXPECT_EQ(r.err, row.err);
      EXPECT_EQ(t.exists("gone"), !row.removes);
    }
  }
}

// find's NUL-separated output as names: the line holding a NUL is refused as
// a names file that cannot be used, even with -s, after the lines before it;
// no name in it or after it is acted on ("." among them would empty the
// directory).
TEST(NamesInput, NulSeparatedNamesAreRefused) {
  // What the writer says of the pipe kavrin left early is none of kavrin's.
  const std::string listed = "{ echo ./before; find . -name '*.bak' -print0; echo; echo ./after; } 2>/dev/null";
  struct row {
    std::string script;
    std::string out;
    bool before_removed;
  };
  const row rows[] = {
      {"find . -print0 | \"$K\" -r -v -f -", "-: Invalid argument\r\n", false},
      {listed + " | \"$K\" -r -v -f -", "./before\r\n-: Invalid argument\r\n", true},
      {listed + " | \"$K\" -r -s -f -", "-: Invalid argument\r\n", true},
      {listed + " > list; \"$K\" -r -f list", "Please wait...\r\nlist: Invalid argument\r\n", true},
  };
  for (const auto& b : builds()) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(b.name) + " build: " + row.script);
      temp_tree t;
      for (const char* name : {"before", "a.bak", "b.bak", "after"}) t.file(name);

      const e2e::run_result r = run_script(b, t, row.script);

      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, row.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(t.exists("before"), !row.before_removed);
      for (const char* name : {"a.bak", "b.bak", "after"}) EXPECT_TRUE(t.exists(name)) << name;
    }
  }
}

// A names file whose read fails (/proc/self/mem at offset 0: EIO, code -1)
// is reported as one that cannot be used, with -s too, after the operands.
TEST(NamesInput, FailedReadIsReported) {
  struct row {
    std::vector<std::string> args;
    std::string out;
  };
  const row rows[] = {
      {{"-r", "-f", "/proc/self/mem", "gone"}, e2e::announced({"/proc/self/mem: unknown error -1"})},
      {{"-r", "-s", "-f", "/proc/self/mem", "gone"}, "/proc/self/mem: unknown error -1\r\n"},
  };
  for (const auto& b : builds()) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(b.name) + " build: " + e2e::joined(row.args));
      temp_tree t;
      t.file("gone");
      e2e::run_options o = e2e::in(t);
      o.program = b.program;
      o.timeout_seconds = 30;

      const e2e::run_result r = e2e::run_kavrin(row.args, o);

      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, row.out);
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(t.exists("gone"));
    }
  }
}

// The safe way to hand over find's names, whatever they hold: as operands,
// through xargs -0. Every file named is removed, and nothing else (a names
// file would have taken "./my notes.bak" as "./my", the whole directory).
TEST(NamesInput, XargsRecipeRemovesExactlyTheNamesFound) {
  const std::vector<std::string> named = {
      "my notes.bak", "new\nline.bak", "back\\slash.bak", "\\..\\keep.bak", "tab\tand  spaces .bak",
      "-r.bak",       "plain.bak",     "sub dir/in.bak",  "my/deep.bak",
  };
  for (const auto& b : builds()) {
    SCOPED_TRACE(std::string(b.name) + " build");
    temp_tree t;
    t.mkdir("my");
    t.file("my/precious", "x");
    t.mkdir("sub dir");
    t.file("sub dir/keep", "x");
    t.file("keep", "x");
    t.file("keep.bak.txt", "x");
    const std::vector<std::string> expected = e2e::snapshot(t);
    for (const auto& name : named) t.file(name, "x", 0444);

    const e2e::run_result r = run_script(b, t, "find . -name '*.bak' -type f -print0 | xargs -0 \"$K\" -r --");

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, e2e::announced({}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(e2e::snapshot(t), expected);
  }
}

}  // namespace
