// The tree operation of the built program on real trees: removal of read-only
// and refused entries, unreadable directories, symbolic links, a directory
// swapped for a link mid-run, trees deeper than PATH_MAX, verbose order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using e2e::run_kavrin;
using e2e::temp_tree;
using e2e::joined;
using e2e::snapshot;
using e2e::announced;
using e2e::in;
using e2e::octal;

const std::string please_wait = e2e::crlf("Please wait...\n");




// Modes that change visibly both ways: clearing the read-only attribute adds
// owner write (0464 -> 0664), setting it drops every write bit (0464 -> 0444).
constexpr mode_t probe_file = 0464;
constexpr mode_t probe_dir = 0575;

// A tree owned by uid 65534 whose files and directories would show any
// attribute change or removal: the kind of place a run must never reach.
void fill_outside(temp_tree& outside) {
  outside.file("keep", "keep me", probe_file);
  outside.file("ro", "read-only", 0444);
  outside.mkdir("sub", 0755);
  outside.file("sub/inner", "inner", probe_file);
  outside.chmod("sub", probe_dir);
}

TEST(TreeOps, RemovesReadOnlyFile) {
  REQUIRE_UNPRIVILEGED_RUNS();
  temp_tree t;
  t.file("ro.txt", "x", 0444);

  auto r = run_kavrin({"-r", "ro.txt"}, in(t));

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, please_wait);
  EXPECT_FALSE(t.exists("ro.txt"));
}

// The directory is opened up only for the removal and keeps its mode.
TEST(TreeOps, RemovesReadOnlyFileFromReadOnlyDirectory) {
  REQUIRE_UNPRIVILEGED_RUNS();
  temp_tree t;
  t.mkdir("d");
  t.file("d/ro", "x", 0444);
  t.file("d/keep", "k", 0644);
  t.chmod("d", 0555);

  auto r = run_kavrin({"-r", "d/ro"}, in(t));

  EXPECT_EQ(r.out, please_wait);
  EXPECT_FALSE(t.exists("d/ro"));
  EXPECT_TRUE(t.exists("d/keep"));
  EXPECT_EQ(octal(t.mode("d")), "0555");
}

// A directory that lacks owner write, whatever else it lacks (reading, or
// anything for others), is opened up for the removal of an entry named
// through it, a file or a walked directory, and gets its exact mode back;
// a walk from above removes it whole where it can be read.
TEST(TreeOps, RemovesEntriesOfDirectoriesLackingOwnerWrite) {
  REQUIRE_UNPRIVILEGED_RUNS();
  const mode_t parent_modes[] = {0100, 0110, 0300, 0500, 0555, 01500};
  for (mode_t m : parent_modes) {
    SCOPED_TRACE(octal(m));
    temp_tree t;
    t.mkdir("a");
    t.mkdir("a/b");
    t.file("a/b/f", "x", 0444);
    t.mkdir("a/b/c");
    t.file("a/b/c/g", "y", 0644);
    t.file("a/b/keep", "k", 0644);
    t.chmod("a/b", m);

    auto r = run_kavrin({"-r", "-v", "a/b/f", "a/b/c"}, in(t));

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, e2e::crlf("A\\B\\F\nA\\B\\C\\g\nA\\B\\C\n"));
    EXPECT_FALSE(t.exists("a/b/f"));
    EXPECT_FALSE(t.exists("a/b/c"));
    EXPECT_TRUE(t.exists("a/b/keep"));
    EXPECT_EQ(octal(t.mode("a/b")), octal(m));

    if (m & 0400) {
      r = run_kavrin({"-r", "a"}, in(t));
      EXPECT_EQ(r.out, please_wait);
      EXPECT_FALSE(t.exists("a"));
    }
  }
}

// A module-cache-like tree: every directory 0555, every file 0444, hidden
// entries and a fifo among them. `rm -rf` gives up on it; kavrin -r must not.
TEST(TreeOps, RemovesReadOnlyTreeCompletely) {
  REQUIRE_UNPRIVILEGED_RUNS();
  temp_tree t;
  t.mkdir("t");
  t.file("t/A", "a", 0444);
  t.file("t/.hidden", "h", 0444);
  t.fifo("t/PIPE", 0444);
  t.mkdir("t/S");
  t.file("t/S/B", "b", 0444);
  t.mkdir("t/S/EMPTY", 0555);
  t.mkdir("t/S/.HD");
  t.file("t/S/.HD/C", "c", 0444);
  for (const char* dir : {"t/S/.HD", "t/S", "t"}) t.chmod(dir, 0555);

  auto r = run_kavrin({"-r", "t"}, in(t));

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, please_wait);
  EXPECT_FALSE(t.exists("t"));
  EXPECT_EQ(joined(t.listing()), "");
}

// SUB belongs to root, so uid 65534 can neither delete F nor open SUB up:
// F's deletion and SUB's removal are reported (and T's, when T is the
// operand, since SUB is left in it). Nothing else survives.
TEST(TreeOps, UndeletableFileIsReportedWithItsDirectoryAndNothingElseIsLost) {
  REQUIRE_UNPRIVILEGED_RUNS();
  struct row {
    std::string operand;
    std::vector<std::string> reports;
    std::string left;
  };
  const std::vector<row> rows = {
      {"t/sub",
       {"T\\SUB\\F: Permission denied", "T\\SUB: Permission denied"},
       "t/ t/A t/SUB/ t/SUB/F t/Z/ t/Z/G"},
      {"t",
       {"T\\SUB\\F: Permission denied", "T\\SUB: Permission denied", "T: Permission denied"},
       "t/ t/SUB/ t/SUB/F"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("operand " + row.operand);
    temp_tree t;
    t.mkdir("t");
    t.file("t/A", "a", 0444);
    t.mkdir("t/SUB");
    t.file("t/SUB/F", "precious", 0644);
    t.chmod("t/SUB", 0555);
    t.chown("t/SUB", 0, 0);
    t.mkdir("t/Z");
    t.file("t/Z/G", "g", 0444);

    auto r = run_kavrin({"-r", row.operand}, in(t));

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, announced(row.reports));
    EXPECT_EQ(joined(t.listing()), row.left);
    EXPECT_EQ(t.read("t/SUB/F"), "precious");
    EXPECT_EQ(octal(t.mode("t/SUB")), "0555");
  }
}

// A directory that cannot be listed is not an empty one: it is reported and
// left exactly as it was, while its siblings are dealt with as usual.
TEST(TreeOps, UnreadableDirectoryIsReportedAndLeftAsItWas) {
  REQUIRE_UNPRIVILEGED_RUNS();
  struct row {
    mode_t mode;
    std::vector<std::string> options;
  };
  const std::vector<row> rows = {
      {0000, {"-r"}}, {0300, {"-r"}}, {0000, {}}, {0300, {"-m0"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(octal(row.mode) + " with options '" + joined(row.options) + "'");
    temp_tree t;
    t.mkdir("t");
    t.file("t/A", "a", probe_file);
    t.mkdir("t/NOREAD");
    t.file("t/NOREAD/X", "x", 0644);
    t.chmod("t/NOREAD", row.mode);
    t.mkdir("t/Z");
    t.file("t/Z/G", "g", probe_file);
    t.chmod("t/Z", probe_dir);
    t.chmod("t", probe_dir);
    std::vector<std::string> args = row.options;
    args.push_back("t");

    auto r = run_kavrin(args, in(t));

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(octal(t.mode("t/NOREAD")), octal(row.mode));
    EXPECT_EQ(t.read("t/NOREAD/X"), "x");
    EXPECT_EQ(octal(t.mode("t/NOREAD/X")), "0644");
    if (row.options == std::vector<std::string>{"-r"}) {
      EXPECT_EQ(r.out, announced({"T\\NOREAD: Permission denied", "T: Permission denied"}));
      EXPECT_EQ(joined(t.listing()), "t/ t/NOREAD/ t/NOREAD/X");
      continue;
    }
    EXPECT_EQ(r.out, announced({"T\\NOREAD: Permission denied"}));
    bool cleared = row.options.empty();
    EXPECT_EQ(octal(t.mode("t/A")), cleared ? "0664" : "0444");
    EXPECT_EQ(octal(t.mode("t/Z/G")), cleared ? "0664" : "0444");
    EXPECT_EQ(octal(t.mode("t/Z")), cleared ? "0775" : "0555");
    EXPECT_EQ(octal(t.mode("t")), cleared ? "0775" : "0555");
  }
}

// Links inside the tree lead outside it, to a directory and to files whose
// modes would show any change. The links are entries like any other: removed
// as links, never followed.
TEST(TreeOps, SymbolicLinkInsideTreeLeavesOutsideUntouched) {
  for (const std::vector<std::string>& options : {std::vector<std::string>{"-r"},
                                                  std::vector<std::string>{"-m0"},
                                                  std::vector<std::string>{}}) {
    SCOPED_TRACE("options '" + joined(options) + "'");
    temp_tree outside;
    fill_outside(outside);
    const auto before = snapshot(outside);
    temp_tree t;
    t.mkdir("t");
    t.file("t/A", "a", probe_file);
    t.symlink(outside.root(), "t/DIRLINK");
    t.symlink(outside.path("keep"), "t/FILELINK");
    t.symlink(outside.path("ro"), "t/ROLINK");
    t.mkdir("t/S");
    t.symlink(outside.path("sub"), "t/S/SUBLINK");
    std::vector<std::string> args = options;
    args.push_back("t");

    auto r = run_kavrin(args, in(t));

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, please_wait);
    EXPECT_EQ(snapshot(outside), before);
    if (options == std::vector<std::string>{"-r"}) {
      EXPECT_FALSE(t.exists("t"));
      continue;
    }
    // The walk did reach the tree, and left the links as they were.
    EXPECT_EQ(octal(t.mode("t/A")), options.empty() ? "0664" : "0444");
    EXPECT_EQ(t.link_target("t/DIRLINK"), outside.root());
    EXPECT_EQ(t.link_target("t/FILELINK"), outside.path("keep"));
    EXPECT_EQ(t.link_target("t/ROLINK"), outside.path("ro"));
    EXPECT_EQ(t.link_target("t/S/SUBLINK"), outside.path("sub"));
  }
}

// Operands that are links name the links themselves.
TEST(TreeOps, SymbolicLinkOperandsAreNeverFollowed) {
  for (const std::vector<std::string>& options : {std::vector<std::string>{"-r"},
                                                  std::vector<std::string>{"-m0"},
                                                  std::vector<std::string>{}}) {
    SCOPED_TRACE("options '" + joined(options) + "'");
    temp_tree outside;
    fill_outside(outside);
    const auto before = snapshot(outside);
    temp_tree t;
    t.symlink(outside.path("keep"), "tofile");
    t.symlink(outside.path("sub"), "todir");
    t.symlink(outside.path("gone"), "dangling");
    std::vector<std::string> args = options;
    for (const char* name : {"tofile", "todir", "dangling"}) args.push_back(name);

    auto r = run_kavrin(args, in(t));

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, please_wait);
    EXPECT_EQ(snapshot(outside), before);
    if (options == std::vector<std::string>{"-r"}) {
      EXPECT_EQ(joined(t.listing()), "");
    } else {
      EXPECT_EQ(t.link_target("tofile"), outside.path("keep"));
      EXPECT_EQ(t.link_target("todir"), outside.path("sub"));
      EXPECT_EQ(t.link_target("dangling"), outside.path("gone"));
    }
  }
}

// While kavrin runs, T/b_dir is renamed to T/b_dir.moved and a link to an
// outside directory takes its place. Whatever the moment, nothing outside the
// tree may change.
TEST(TreeOps, DirectorySwappedForLinkMidRunLeavesOutsideUntouched) {
  struct moment {
    const char* what;
    const char* at;  // the name whose first use triggers the swap
    bool after;      // swap right after that use rather than before it
  };
  const std::vector<moment> moments = {
      {"while the walk is in the sibling a_dir", "a_file", false},
      {"between looking at b_dir and opening it", "b_dir", true},
      {"while the walk is inside b_dir", "b_file", false},
  };
  for (const auto& m : moments) {
    for (const std::vector<std::string>& options : {std::vector<std::string>{"-r"},
                                                    std::vector<std::string>{"-m0"},
                                                    std::vector<std::string>{}}) {
      SCOPED_TRACE(std::string(m.what) + ", options '" + joined(options) + "'");
      bool removing = options == std::vector<std::string>{"-r"};
      temp_tree outside;
      fill_outside(outside);
      // Named like the entry of b_dir: where a path is resolved afresh
      // through the link, this is what it reaches.
      outside.file("b_file", "outside", probe_file);
      // Writable, a removal that strays outside shows at once; read-only
      // with a probe mode, so does an attribute change of the link's target.
      outside.chmod("", removing ? 0755 : probe_dir);
      const auto before = snapshot(outside);
      temp_tree t;
      t.mkdir("t");
      t.mkdir("t/a_dir");
      t.file("t/a_dir/a_file", "a", probe_file);
      t.mkdir("t/b_dir");
      t.file("t/b_dir/b_file", "b", probe_file);
      e2e::run_options run = in(t);
      run.preload_shim = true;
      run.env = {"KAVRIN_SHIM_SWAP_AT=" + std::string(m.at),
                 "KAVRIN_SHIM_SWAP_DIR=" + t.path("t/b_dir"),
                 "KAVRIN_SHIM_SWAP_TARGET=" + outside.root()};
      if (m.after) run.env.push_back("KAVRIN_SHIM_SWAP_AFTER=1");
      std::vector<std::string> args = options;
      args.push_back("t");

      auto r = run_kavrin(args, run);

      EXPECT_EQ(r.status, 0) << r.err;
      ASSERT_TRUE(t.is_dir("t/b_dir.moved")) << "the swap never happened; output:\n" << r.out;
      EXPECT_EQ(snapshot(outside), before) << "output:\n" << r.out;
      if (t.exists("t/b_dir")) {
        EXPECT_EQ(t.link_target("t/b_dir"), outside.root());
      }
    }
  }
}

// A chain of directories, each named name, built and inspected relative to
// open handles because its paths exceed PATH_MAX.
class chain {
 public:
  chain(const temp_tree& t, const std::string& top, int depth, const std::string& name)
      : t_(t), top_(top), name_(name) {
    int fd = open_top();
    for (int level = 0; level < depth && fd >= 0; ++level) {
      int sub = -1;
      if (mkdirat(fd, name.c_str(), 0700) == 0) {
        sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) give_away(sub, 0755);
      }
      close(fd);
      fd = sub;
    }
    if (fd < 0) throw std::runtime_error("cannot build the chain");
    int file = openat(fd, "BOTTOM", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file >= 0) {
      give_away(file, 0644);
      close(file);
    }
    close(fd);
  }

  struct state {
    int depth = 0;           // levels found below top
    int writable = 0;        // directories, top included, with any write bit
    std::string bottom_mode = "missing";
  };

  state inspect() const {
    state s;
    int fd = open_top();
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 0222)) ++s.writable;
    while (fd >= 0 && fstatat(fd, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode)) {
      if (st.st_mode & 0222) ++s.writable;
      int sub = openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      close(fd);
      fd = sub;
      ++s.depth;
    }
    if (fd >= 0 && fstatat(fd, "BOTTOM", &st, AT_SYMLINK_NOFOLLOW) == 0)
      s.bottom_mode = octal(st.st_mode & 07777);
    if (fd >= 0) close(fd);
    return s;
  }

 private:
  int open_top() const {
    return open(t_.path(top_).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  static void give_away(int fd, mode_t mode) {
    if (e2e::can_drop_privileges() && fchown(fd, e2e::nobody, e2e::nobody) != 0)
      throw std::runtime_error("fchown");
    if (fchmod(fd, mode) != 0) throw std::runtime_error("fchmod");
  }
  const temp_tree& t_;
  std::string top_, name_;
};

constexpr int deep = 3000;

size_t chain_path_length(const temp_tree& t, const std::string& top, int depth,
                         const std::string& name) {
  return t.path(top).size() + depth * (name.size() + 1) + std::string("/BOTTOM").size();
}

// Also with a small open-file limit, so that the walk cannot hold a handle
// for every level it is inside.
const std::vector<std::string> file_limits = {"", "64"};

TEST(TreeOps, RemovesChainDeeperThanPathMax) {
  for (const auto& limit : file_limits) {
    SCOPED_TRACE("open-file limit '" + limit + "'");
    temp_tree t;
    t.mkdir("chain");
    chain c(t, "chain", deep, "dd");
    ASSERT_EQ(c.inspect().depth, deep);
    ASSERT_GT(chain_path_length(t, "chain", deep, "dd"), 4096u);
    e2e::run_options run = in(t);
    run.ulimit_nofile = limit;

    auto r = run_kavrin({"-r", "chain"}, run);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, please_wait);
    EXPECT_FALSE(t.exists("chain"));
  }
}

TEST(TreeOps, SetsReadOnlyThroughoutChainDeeperThanPathMax) {
  for (const auto& limit : file_limits) {
    SCOPED_TRACE("open-file limit '" + limit + "'");
    temp_tree t;
    t.mkdir("chain");
    chain c(t, "chain", deep, "dd");
    ASSERT_EQ(c.inspect().writable, deep + 1);
    ASSERT_EQ(c.inspect().bottom_mode, "0644");
    e2e::run_options run = in(t);
    run.ulimit_nofile = limit;

    auto r = run_kavrin({"-m0", "chain"}, run);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, please_wait);
    auto after = c.inspect();
    EXPECT_EQ(after.depth, deep);
    EXPECT_EQ(after.writable, 0);
    EXPECT_EQ(after.bottom_mode, "0444");
  }
}

// One level of walk per directory level must not cost the stack.
TEST(TreeOps, RemovesTenThousandLevelChain) {
  temp_tree t;
  t.mkdir("chain");
  chain c(t, "chain", 10000, "dd");
  ASSERT_EQ(c.inspect().depth, 10000);

  auto r = run_kavrin({"-r", "chain"}, in(t));

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, please_wait);
  EXPECT_FALSE(t.exists("chain"));
}

// Each path is printed when it is dealt with: a file before it is changed, a
// directory after all its contents; entries in bytewise order of their names,
// whatever order they were made in.
TEST(TreeOps, VerboseLinesComeDepthFirstInBytewiseOrder) {
  struct row {
    std::vector<std::string> options;
    std::vector<std::string> files;  // made in this order
    std::string out;
  };
  const std::vector<row> rows = {
      {{"-v", "-r"}, {"S/G", "F"}, "D\\F\r\nD\\S\\G\r\nD\\S\r\nD\r\n"},
      {{"-v"}, {"S/G", "F"}, "D\\F\r\nD\\S\\G\r\nD\\S\r\nD\r\n"},
      {{"-v", "-r"}, {"b", "a", "_", "Z", "B", ".h"},
       "D\\.h\r\nD\\B\r\nD\\Z\r\nD\\_\r\nD\\a\r\nD\\b\r\nD\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("options '" + joined(row.options) + "', files '" + joined(row.files) + "'");
    temp_tree t;
    t.mkdir("d");
    for (const auto& f : row.files) {
      if (f.find('/') != std::string::npos && !t.exists("d/" + f.substr(0, f.find('/'))))
        t.mkdir("d/" + f.substr(0, f.find('/')));
      t.file("d/" + f, f, 0444);
    }
    std::vector<std::string> args = row.options;
    args.push_back("d");

    auto r = run_kavrin(args, in(t));

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
    bool removing = row.options.back() == "-r";
    EXPECT_EQ(t.exists("d"), !removing);
  }
}

}  // namespace
