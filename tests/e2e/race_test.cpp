// The built program while another process changes the tree under it: a file
// replaced between the walk's look at it and its attribute change, or after
// it, and a directory moved away while the walk is deep inside it with few
// open files. The test shim makes each change at a moment named by an entry
// (the end of a directory's reading, a status query, an attribute change),
// never by an order the host or the file services choose, and leaves a
// marker that each test checks first.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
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

std::string mode_of(const temp_tree& t, const std::string& rel) {
  return t.exists(rel) ? octal(t.mode(rel)) : "missing";
}

nlink_t links_of(const temp_tree& t, const std::string& rel) {
  struct stat st;
  return lstat(t.path(rel).c_str(), &st) == 0 ? st.st_nlink : 0;
}

// ------------------------------------- a file replaced under the walk

// t/a is visited first and t/b next. At the chosen moment another user
// moves t/a to t/old and makes a new private t/a ("secret", 0600). An
// attribute change goes to the very file whose status it was computed from:
// never is the new private file given a mode computed for the old one.
//
// Where only kavrin's user may change t, the change follows its status query
// at once, so a replacement while the walk is in t/b comes after it: the
// visited file has its change and the new one is untouched. Where others may
// change t (it is group or world writable, or not kavrin's user's), the
// change is made through a handle on the entry itself: a replacement after
// the status query leaves the change to the new file, computed from that
// file's own status (what a change made afresh by name would do); one at the
// change itself leaves it on the file the handle holds, the old one.
TEST(Races, AttributeChangeGoesToTheFileWhoseStatusItWasComputedFrom) {
  REQUIRE_UNPRIVILEGED_RUNS();
  struct row {
    std::string when;  // the shim's moment
    mode_t t_mode;
    uid_t t_owner;
    std::vector<std::string> options;
    mode_t a_mode;     // of t/a (and t/b/x) before the run
    mode_t old_mode;   // of the visited file, then at t/old, after it
    mode_t new_mode;   // of the new t/a after it
  };
  constexpr uid_t nobody = e2e::nobody;
  const std::vector<row> rows = {
      // Only kavrin's user may change t: the walk is in t/b.
      {"read-end:b", 0755, nobody, {}, 0444, 0644, 0600},
      {"read-end:b", 0755, nobody, {"-m0"}, 0644, 0444, 0600},
      // Others may change t.
      {"read-end:b", 0777, nobody, {}, 0444, 0644, 0600},
      {"read-end:b", 0777, nobody, {"-m0"}, 0644, 0444, 0600},
      {"status:a", 0777, nobody, {}, 0444, 0444, 0600},
      // Setting read-only there, the status is taken through the handle the
      // change then goes through: the visited file gets its change.
      {"status:a", 0777, nobody, {"-m0"}, 0644, 0444, 0600},
      {"change:a", 0777, nobody, {}, 0444, 0644, 0600},
      {"change:a", 0777, nobody, {"-m0"}, 0644, 0444, 0600},
      {"change:a", 0775, nobody, {}, 0444, 0644, 0600},
      {"change:a", 0775, nobody, {"-m0"}, 0644, 0444, 0600},
      {"status:a", 0777, 0, {}, 0444, 0444, 0600},
      {"change:a", 0777, 0, {}, 0444, 0644, 0600},
      {"change:a", 0777, 0, {"-m0"}, 0644, 0444, 0600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("at " + row.when + ", t " + octal(row.t_mode) + " owned by uid " + std::to_string(row.t_owner) +
                 ", options '" + joined(row.options) + "'");
    const bool set_read_only = !row.options.empty();
    temp_tree t;
    t.mkdir("t", row.t_mode);
    t.file("t/a", "old", row.a_mode);
    t.mkdir("t/b");
    t.file("t/b/x", "x", row.a_mode);
    t.chown("t", row.t_owner, row.t_owner);
    temp_tree marks;
    e2e::run_options run = in(t);
    run.preload_shim = true;
    run.env = {"KAVRIN_SHIM_ACT_WHEN=" + row.when, "KAVRIN_SHIM_MOVE=t/a:t/old", "KAVRIN_SHIM_CREATE=t/a",
               "KAVRIN_SHIM_MARK=" + marks.path("replaced")};
    std::vector<std::string> args = row.options;
    args.push_back("t");

    auto r = run_kavrin(args, run);

    ASSERT_TRUE(marks.exists("replaced")) << "the replacement never happened: " << r.err;
    ASSERT_EQ(t.read("t/old"), "old");
    ASSERT_EQ(t.read("t/a"), "secret");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, please_wait);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mode_of(t, "t/old"), octal(row.old_mode));
    EXPECT_EQ(mode_of(t, "t/a"), octal(row.new_mode));
    // The rest of the walk as without the race.
    EXPECT_EQ(mode_of(t, "t/b/x"), set_read_only ? "0444" : "0644");
    EXPECT_EQ(mode_of(t, "t/b"), set_read_only ? "0555" : "0755");
    const bool t_changes = set_read_only && row.t_owner == nobody;
    EXPECT_EQ(mode_of(t, "t"), octal(t_changes ? row.t_mode & ~0222 : row.t_mode));
  }
}

// Run as root on a tree another user owns, kavrin -m0 meets that user's
// set-user-ID file t/a (04755), which the user swaps for a hard link to a
// file of root's (0555) between kavrin's status query and its change, or at
// the change itself. The mode computed for the user's file (04555) must
// never reach root's: root's file keeps 0555 either way, and the user's file
// gets its change only where the handle kavrin changes through still holds it.
TEST(Races, RunAsRootAnotherUsersSwapNeverCarriesAModeToRootsFile) {
  REQUIRE_UNPRIVILEGED_RUNS();
  struct row {
    std::string when;
    mode_t old_mode;  // of the user's file, then at t/old
  };
  const std::vector<row> rows = {
      {"status:a", 04555},
      {"change:a", 04555},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("at " + row.when);
    temp_tree victims(false);
    victims.file("tool", "root's", 0555);
    temp_tree t;
    t.mkdir("t");
    t.file("t/a", "user's", 04755);
    temp_tree marks;
    e2e::run_options run = in(t);
    run.unprivileged = false;
    run.preload_shim = true;
    run.env = {"KAVRIN_SHIM_ACT_WHEN=" + row.when, "KAVRIN_SHIM_MOVE=t/a:t/old",
               "KAVRIN_SHIM_LINK=" + victims.path("tool") + ":t/a", "KAVRIN_SHIM_MARK=" + marks.path("swapped")};

    auto r = run_kavrin({"-m0", "t"}, run);

    ASSERT_TRUE(marks.exists("swapped")) << "the swap never happened: " << r.err;
    ASSERT_EQ(links_of(victims, "tool"), 2u);
    ASSERT_EQ(t.read("t/old"), "user's");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, please_wait);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mode_of(victims, "tool"), "0555");
    EXPECT_EQ(mode_of(t, "t/old"), octal(row.old_mode));
  }
}

// --------------------------- a directory moved away from under the walk

// t/p/a heads a chain of 40 directories (39 named dd, then bottom holding the
// file f), beside the file t/p/z, and t holds besides p the file t/z and the
// directory t/zdir with the file f. kavrin may hold 64 files open, fewer than
// the levels it is inside: the outer ones are closed on the way down and
// reopened on the way up. Once the walk has read bottom, another user moves
// t/p/a into another directory. That affects only the moved directory: t and
// t/p are reopened from where they are, and all their other entries are dealt
// with as usual.
//
// Under -r the one failure is t/p/a's own removal, by its name in t/p, and
// it is reported; p and t are then empty and go. Every name below t/p/a is
// left unreported, so kavrin must have removed each of them: the walk goes on
// in the directories it listed, through the handles it holds, wherever they
// are now, and leaves the moved a empty. Under -m0 nothing is reported (a
// failed attribute change never is); every entry of t and t/p gets its
// change, as does every level below the moved a, while a itself, changed by
// its name in t/p, keeps its mode. Nothing else in the other directory moves.
TEST(Races, DirectoryMovedAwayDeepInTheWalkAffectsOnlyItself) {
  REQUIRE_UNPRIVILEGED_RUNS();
  std::vector<std::string> chain = {"t/p/a"};  // a and the 40 levels below it
  for (int level = 1; level < 40; ++level) chain.push_back(chain.back() + "/dd");
  chain.push_back(chain.back() + "/bottom");
  const std::string& bottom = chain.back();
  // Where an entry of the chain is once a has moved: relative to away.
  auto moved = [](const std::string& rel) { return rel.substr(std::string("t/p/").size()); };
  struct row {
    std::string option;
    std::vector<std::string> reports;
  };
  const std::vector<row> rows = {
      {"-r", {"T\\p\\a: No such file or directory"}},
      {"-m0", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("option " + row.option);
    const bool removing = row.option == "-r";
    const mode_t file_mode = removing ? 0444 : 0644;
    temp_tree t;
    t.mkdir("t");
    t.mkdir("t/p");
    for (const auto& level : chain) t.mkdir(level);
    t.file(bottom + "/f", "f", file_mode);
    t.file("t/p/z", "z", file_mode);
    t.file("t/z", "z", file_mode);
    t.mkdir("t/zdir");
    t.file("t/zdir/f", "f", file_mode);
    temp_tree away;
    away.file("keep", "keep me", 0464);
    away.mkdir("sub");
    away.file("sub/inner", "inner", 0464);
    const auto before = snapshot(away);
    temp_tree marks;
    e2e::run_options run = in(t);
    run.ulimit_nofile = "64";
    run.preload_shim = true;
    run.env = {"KAVRIN_SHIM_ACT_WHEN=read-end:bottom", "KAVRIN_SHIM_MOVE=t/p/a:" + away.path("a"),
               "KAVRIN_SHIM_MARK=" + marks.path("moved")};

    auto r = run_kavrin({row.option, "t"}, run);

    ASSERT_TRUE(marks.exists("moved")) << "the move never happened: " << r.err;
    ASSERT_TRUE(away.is_dir("a"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, announced(row.reports));
    EXPECT_EQ(r.err, "");
    auto expected = before;
    // a's own change goes through the handle its search held, so it lands on
    // the directory whose entries were walked, wherever it is now; under -r
    // its removal by name fails and the change is made then (nothing to do).
    expected.push_back(removing ? "a/ 0755" : "a/ 0555");
    if (removing) {
      EXPECT_FALSE(t.exists("t"));
    } else {
      for (std::size_t i = 1; i < chain.size(); ++i) expected.push_back(moved(chain[i]) + "/ 0555");
      expected.push_back(moved(bottom) + "/f 0444 f");
      const std::vector<std::string> t_after = {". 0755",     "t/ 0555",     "t/p/ 0555",      "t/p/z 0444 z",
                                                "t/z 0444 z", "t/zdir/ 0555", "t/zdir/f 0444 f"};
      EXPECT_EQ(snapshot(t), t_after);
    }
    std::sort(expected.begin() + 1, expected.end());
    EXPECT_EQ(snapshot(away), expected);
  }
}

}  // namespace
