// The fast build against the reference build with hardly any open files: a
// chain of directories that others may write (so attribute changes go through
// a handle on the entry), walked under a small open-file limit. Whatever
// handles the fast build keeps to save work, it needs no more of them than
// the plain walk: the same output and the same tree at every limit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using e2e::temp_tree;

constexpr int depth = 50;

// T, T/d, T/d/d, ... each 0777 and holding f (0644) and r (0444).
void make_chain(temp_tree& t) {
  std::string level = "T";
  for (int i = 0; i < depth; ++i) {
    t.mkdir(level, 0777);
    t.file(level + "/f", "f", 0644);
    t.file(level + "/r", "r", 0444);
    level += "/d";
  }
}

// How many entries of the tree still have owner write.
int writable(const temp_tree& t) {
  int count = 0;
  for (const auto& [entry, mode] : t.modes())
    if (mode & 0200) ++count;
  return count;
}

// Descriptors this test program inherited (a test runner may leave one open)
// would take places kavrin needs under these limits: none reaches kavrin.
void keep_inherited_descriptors_from_kavrin() {
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  const int own = dirfd(fds);
  while (struct dirent* e = readdir(fds)) {
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  closedir(fds);
}

// kavrin (program, or the binary under test if empty) on t's tree with
// both open-file limits at limit.
e2e::run_result run_limited(const std::string& program, const std::vector<std::string>& args, const temp_tree& t,
                            int limit) {
  e2e::run_options run = e2e::in(t);
  run.ulimit_nofile = std::to_string(limit);
  if (!program.empty()) run.program = program;
  return e2e::run_kavrin(args, run);
}

TEST(FewHandles, FastBuildMatchesTheReferenceAtEveryOpenFileLimit) {
  if (!e2e::can_drop_privileges()) GTEST_SKIP() << "needs root to run kavrin as another user";
  keep_inherited_descriptors_from_kavrin();
  enum class done { read_only, writable, removed };
  struct row {
    std::vector<std::string> options;
    done complete;  // what a complete run leaves
  };
  const row rows[] = {
      {{"-m0"}, done::read_only},
      {{"-v", "-m0"}, done::read_only},
      {{}, done::writable},
      {{"-r"}, done::removed},
  };
  for (int limit : {4, 5, 6, 7, 9}) {
    for (const row& r : rows) {
      SCOPED_TRACE("ulimit -n " + std::to_string(limit) + ", options '" + e2e::joined(r.options) + "'");
      temp_tree fast_tree, reference_tree;
      make_chain(fast_tree);
      make_chain(reference_tree);
      std::vector<std::string> args = r.options;
      args.push_back("T");
      const auto fast = run_limited("", args, fast_tree, limit);
      const auto reference = run_limited(KAVRIN_REFERENCE, args, reference_tree, limit);

      ASSERT_EQ(fast.status, 0) << fast.err;
      EXPECT_EQ(fast.status, reference.status);
      EXPECT_EQ(fast.out, reference.out);
      EXPECT_EQ(fast.err, reference.err);
      EXPECT_EQ(e2e::snapshot(fast_tree), e2e::snapshot(reference_tree));
      // With six handles (three are the standard streams) the plain walk
      // completes; so must the fast one.
      if (limit < 6) continue;
      if (r.complete == done::removed) {
        EXPECT_FALSE(fast_tree.exists("T"));
      } else {
        EXPECT_EQ(writable(fast_tree), r.complete == done::read_only ? 0 : 3 * depth);
      }
    }
  }
}

// A read-only tree (directories 0555, files 0444) several chains deep,
// wider at the top, removed by the eager build, whose workers open its
// directories up, under limits that leave them a share of handles (8, from
// 64 handles) and the walk a budget smaller than the chains are deep: the
// walk sheds and reopens outer handles (putting back what it opened up)
// while workers hold directories they opened up; the same output and tree
// as the reference.
void make_read_only_chains(temp_tree& t) {
  t.mkdir("T");
  std::vector<std::string> directories = {"T"};
  for (int c = 0; c < 6; ++c) {
    std::string level = "T/c" + std::to_string(c);
    for (int i = 0; i < 24; ++i) {
      t.mkdir(level);
      directories.push_back(level);
      for (int f = 0; f < 3; ++f) t.file(level + "/f" + std::to_string(f), "x", 0444);
      level += "/d";
    }
  }
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) t.chmod(*it, 0555);
}

TEST(FewHandles, EagerWorkersOnAReadOnlyTreeMatchTheReferenceWhenHandlesRunShort) {
  if (!e2e::can_drop_privileges()) GTEST_SKIP() << "needs root to run kavrin as another user";
  keep_inherited_descriptors_from_kavrin();
  for (int limit : {64, 72, 96}) {
    for (const std::vector<std::string>& options : {std::vector<std::string>{"-r"}, {"-r", "-s"}}) {
      SCOPED_TRACE("ulimit -n " + std::to_string(limit) + ", options '" + e2e::joined(options) + "'");
      temp_tree fast_tree, reference_tree;
      make_read_only_chains(fast_tree);
      make_read_only_chains(reference_tree);
      std::vector<std::string> args = options;
      args.push_back("T");
      const auto fast = run_limited(KAVRIN_EAGER, args, fast_tree, limit);
      const auto reference = run_limited(KAVRIN_REFERENCE, args, reference_tree, limit);
      ASSERT_EQ(fast.status, 0) << fast.err;
      EXPECT_EQ(fast.out, reference.out);
      EXPECT_EQ(fast.err, reference.err);
      EXPECT_EQ(e2e::snapshot(fast_tree), e2e::snapshot(reference_tree));
      EXPECT_FALSE(fast_tree.exists("T"));
    }
  }
}

}  // namespace
