// Trees of any depth: the walk recurses once per level, and neither a chain
// deeper than an ordinary thread's stack nor one deeper than memory allows
// may crash the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace {

using e2e::announced;
using e2e::in;
using e2e::run_kavrin;
using e2e::temp_tree;

// Where deep chains are built: a memory file system when there is one. On a
// disk mounted with discard every removed directory waits for the device.
std::string deep_base() {
  struct statfs fs;
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  return e2e::temp_directory();
}

// Builds c/a/a/.../a (each level below c named name), levels directories in
// all, each 0755 and owned like the tree, one handle at a time (the paths
// outgrow PATH_MAX).
void build_chain(temp_tree& t, std::size_t levels, const char* name = "a") {
  t.mkdir("c", 0755);
  int fd = open(t.path("c").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const bool give_away = geteuid() == 0;
  for (std::size_t i = 1; i < levels; ++i) {
    ASSERT_EQ(mkdirat(fd, name, 0700), 0) << "level " << i;
    ASSERT_EQ(fchmodat(fd, name, 0755, 0), 0);
    if (give_away) {
      ASSERT_EQ(fchownat(fd, name, e2e::nobody, e2e::nobody, AT_SYMLINK_NOFOLLOW), 0);
    }
    const int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0) << "level " << i;
    fd = next;
  }
  close(fd);
}

struct chain_state {
  std::size_t levels = 0;          // directories still there, c included
  std::size_t read_only = 0;       // of those, how many lack every write permission
  std::size_t first_writable = 0;  // the level (c is 1) of the first that does not, 0 if none
};

chain_state inspect_chain(const temp_tree& t) {
  chain_state s;
  int fd = open(t.path("c").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0) break;
    ++s.levels;
    if ((st.st_mode & 0222) == 0) ++s.read_only;
    else if (s.first_writable == 0) s.first_writable = s.levels;
    const int next = openat(fd, "a", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return s;
}

// -m0 makes every level read-only, and -r, run by the owner, removes the
// read-only chain completely; neither prints anything but the announcement.
void read_only_then_removed(std::size_t levels, int timeout_seconds) {
  temp_tree t(true, deep_base());
  build_chain(t, levels);
  if (testing::Test::HasFatalFailure()) return;
  e2e::run_options run = in(t);
  run.timeout_seconds = timeout_seconds;

  auto r = run_kavrin({"-m0", "c"}, run);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, announced({}));
  const chain_state s = inspect_chain(t);
  EXPECT_EQ(s.levels, levels);
  EXPECT_EQ(s.read_only, levels);

  r = run_kavrin({"-r", "c"}, run);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, announced({}));
  EXPECT_FALSE(t.exists("c"));
}

// Deeper than an 8 MiB stack held: this chain used to end the run with a
// segmentation fault, before anything was printed or changed.
TEST(DepthTest, ChainDeeperThanAnOrdinaryStackIsMadeReadOnlyThenRemoved) { read_only_then_removed(100000, 300); }

// A -m0 run on the chain c of the given levels that ran out of memory or
// stack on the way down: it ended normally with one report, 'Not enough
// core' for the level it could not enter (well inside the chain), every
// level above it made read-only and the rest as it was.
void expect_made_read_only_down_to_the_report(const e2e::run_result& r, const temp_tree& t, std::size_t levels) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = announced({}), tail = ": Not enough core\r\n";
  ASSERT_GT(r.out.size(), head.size() + tail.size());
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  ASSERT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  const std::string path = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  const std::size_t depth = path.size() / 2;  // "C" and then "\a" for each level below c
  std::string expected = "C";
  for (std::size_t i = 0; i < depth; ++i) expected += "\\a";
  ASSERT_EQ(path, expected);
  EXPECT_GT(depth, 1000u);
  EXPECT_LT(depth, levels - 1);
  const chain_state s = inspect_chain(t);
  EXPECT_EQ(s.levels, levels);
  EXPECT_EQ(s.read_only, depth);
  EXPECT_EQ(s.first_writable, depth + 1);
}

// Where memory (the stack included) runs out, the level the walk could not
// enter is reported as 'Not enough core' and left as it was, and the walk
// goes on: every level above it is changed.
TEST(DepthTest, ChainDeeperThanMemoryAllowsIsReportedWhereItEnds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
  constexpr std::size_t levels = 60000;
  temp_tree t(true, deep_base());
  build_chain(t, levels);
  if (HasFatalFailure()) return;
  e2e::run_options run = in(t);
  run.address_space_kib = 16 * 1024;

  expect_made_read_only_down_to_the_report(run_kavrin({"-m0", "c"}, run), t, levels);
#endif
}

// However little stack the host grants, the walk stops where its stack
// would end: that level is reported as 'Not enough core' and left as it was,
// every level above it is changed, and the run ends normally. The stack the
// program reserves is kept to its smallest size (the shim refuses larger
// ones), or refused outright, so that the program walks on its first
// thread's stack, held to 2 MiB; memory is not limited, so it is the stack
// that ends the walk, well inside the chain.
TEST(DepthTest, ChainDeeperThanASmallStackIsReportedWhereTheStackEnds) {
  struct stack_case {
    const char* what;
    const char* largest_granted;  // bytes of stack the program may reserve
    rlim_t first_thread_kib;      // the first thread's stack limit, 0 as inherited
  };
  const stack_case cases[] = {
      {"a reserved stack of the smallest size", "4194304", 0},
      {"no stack reserved: the first thread's, 2 MiB", "0", 2048},
  };
  constexpr std::size_t levels = 60000;  // more than either stack holds
  temp_tree t(true, deep_base());
  build_chain(t, levels);
  if (HasFatalFailure()) return;
  for (const stack_case& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::run_options run = in(t);
    run.preload_shim = true;
    run.env = {std::string("KAVRIN_SHIM_STACK_AT_MOST=") + c.largest_granted};
    run.stack_kib = c.first_thread_kib;

    expect_made_read_only_down_to_the_report(run_kavrin({"-m0", "c"}, run), t, levels);
    if (HasFatalFailure()) return;
    // Writable again for the next case (-m128 clears read-only).
    run.env.clear();
    const auto r = run_kavrin({"-m128", "c"}, run);
    ASSERT_EQ(inspect_chain(t).read_only, 0u) << r.out.substr(0, 200);
  }
}

// The FDSize line of /proc/PID/status: how many handles the process's table
// has room for. 0 when it cannot be read.
long handle_table_size(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  return 0;
}

// A chain holds a handle per level, and the kernel's growth of the handle
// table is slow once the process has a second thread: the table is grown
// before the walk's thread starts. Seen from outside while the program
// waits for names on standard input, with nothing to do.
TEST(DepthTest, HandleTableIsGrownBeforeTheWalkStarts) {
  const std::string program = e2e::runnable_copy();
  int input[2], output[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit = {8192, 8192};
    if (dup2(input[0], 0) < 0 || dup2(output[1], 1) < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(e2e::nobody) != 0 || setuid(e2e::nobody) != 0))
      _exit(126);
    if (chdir("/") != 0) _exit(126);  // nothing is named: the directory is never looked at
    execl(program.c_str(), "kavrin", "-f", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  close(output[1]);
  // The program says it waits for names once its walk's thread runs.
  std::string said;
  for (int tries = 0; tries < 300 && said.find('\n') == std::string::npos; ++tries) {
    struct pollfd p = {output[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(output[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  const long table = handle_table_size(pid);
  close(input[1]);
  close(output[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_NE(said.find('\n'), std::string::npos) << said;
  EXPECT_GE(table, 4096);
}

// The bytes kavrin's string and memory calls read in a run of args on a chain
// of levels directories, each below the top named by 200 bytes, divided by
// the levels; -1 where they could not be counted.
double bytes_read_per_level(const std::vector<std::string>& args, std::size_t levels) {
  temp_tree t(true, deep_base());
  const std::string name(200, 'n');
  build_chain(t, levels, name.c_str());
  if (testing::Test::HasFatalFailure()) return -1;
  e2e::run_options run = in(t);
  const std::string counted = t.path("bytes read");
  run.env = {"LD_PRELOAD=" + e2e::runnable_copy(KAVRIN_BYTE_COUNT), "KAVRIN_COUNT_BYTES_TO=" + counted};
  std::vector<std::string> with_chain = args;
  with_chain.push_back("c");
  const auto r = run_kavrin(with_chain, run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, announced({}));
  std::ifstream in(counted);
  unsigned long long bytes = 0;
  if (!(in >> bytes) || bytes == 0) {
    ADD_FAILURE() << "no count in " << counted;
    return -1;
  }
  return static_cast<double>(bytes) / static_cast<double>(levels);
}

// What one level costs does not grow with the depth: no call reads the whole
// path at each level. Counted in bytes, not timed: a whole-path read per
// level would make the deeper chain (eight times as deep, paths of 800 KB)
// read hundreds of times as much per level.
TEST(DepthTest, CostPerLevelDoesNotGrowWithDepth) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool sanitized = true;
#else
  constexpr bool sanitized = false;
#endif
  if (sanitized) GTEST_SKIP() << "a sanitizer's own string functions come before the counting ones";
  const std::vector<std::string> operations[] = {{"-m0"}, {"-r"}, {}};
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.empty() ? "clear" : operation[0]);
    const double shallow = bytes_read_per_level(operation, 500);
    const double deep = bytes_read_per_level(operation, 4000);
    ASSERT_GT(shallow, 0);
    ASSERT_GT(deep, 0);
    EXPECT_LT(deep, 1.5 * shallow) << "bytes read per level: " << shallow << " at 500 levels, " << deep
                                   << " at 4,000";
  }
}

TEST(SlowDepth, MillionLevelChainIsMadeReadOnlyThenRemoved) { read_only_then_removed(1000000, 3600); }

}  // namespace
