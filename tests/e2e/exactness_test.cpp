// What the program finds and leaves, exactly: operands looked up by their
// typed spelling, the same operand twice, names created while it runs, hard
// links, names DOS cannot spell, directories without search permission, and
// running out of memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using e2e::announced;
using e2e::crlf;
using e2e::in;
using e2e::joined;
using e2e::octal;
using e2e::run_kavrin;
using e2e::temp_tree;

// Every name left below the root, with "/" after a directory.
std::string left_in(const temp_tree& t) { return joined(t.listing()); }

// An operand is looked up by the spelling typed, then by the first name, in
// bytewise order, equal to it without regard to case; a names-file word by
// the spelling written. The path printed is the DOS form either way.
TEST(Lookup, OperandIsFoundByItsSpellingFirstThenByTheFirstCaseBlindMatch) {
  struct row {
    std::vector<std::string> files;
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string left;
  };
  const std::vector<row> rows = {
      {{"README", "readme"}, {"-r", "readme"}, "", announced({}), "README"},
      {{"README", "readme"}, {"-r", "README"}, "", announced({}), "readme"},
      {{"README", "readme"}, {"-r", "-v", "readme"}, "", crlf("README\n"), "README"},
      // No exact match: 'R' (0x52) sorts before 'e' (0x65).
      {{"Readme", "README"}, {"-r", "readme"}, "", announced({}), "Readme"},
      {{"README", "readme"}, {"-r", "-f", "-"}, "readme\n", announced({}), "README"},
      {{"README", "readme"}, {"-r", "-f", "-"}, "README\n", announced({}), "readme"},
      {{"README", "readme"}, {"-r", "-f", "-"}, "ReadMe\n", announced({}), "readme"},
      {{"Dir/", "Dir/File", "Dir/file"}, {"-r", "dir/file"}, "", announced({}), "Dir/ Dir/File"},
      {{"Dir/", "Dir/File", "Dir/file"}, {"-r", "-v", "DIR\\FILE"}, "", crlf("DIR\\FILE\n"), "Dir/ Dir/file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(joined(row.files) + " | " + joined(row.args) + " | " + row.input);
    temp_tree t;
    for (const auto& f : row.files) {
      if (f.back() == '/') t.mkdir(f.substr(0, f.size() - 1));
      else t.file(f, f);
    }

    auto r = run_kavrin(row.args, in(t, row.input));

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(left_in(t), row.left);
  }
}

// Nothing about a lookup is remembered past what it found then: the same
// operand again finds whatever matches at that moment.
TEST(Lookup, SameOperandAgainFindsWhatMatchesThen) {
  struct row {
    std::vector<std::string> files;
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<row> rows = {
      {{"Build/", "Build/one", "build/", "build/two"},
       {"-r", "-v", "BUILD", "BUILD"},
       crlf("BUILD\\one\nBUILD\nBUILD\\two\nBUILD\n")},
      // 'F' < 'f', and 'O' < 'o': Foo, then fOO, then foo.
      {{"Foo", "foo", "fOO"},
       {"-r", "-v", "FOO", "FOO", "FOO", "FOO"},
       crlf("FOO\nFOO\nFOO\nFOO: No such file or directory\n")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(joined(row.files) + " | " + joined(row.args));
    temp_tree t;
    for (const auto& f : row.files) {
      if (f.back() == '/') t.mkdir(f.substr(0, f.size() - 1));
      else t.file(f, f);
    }

    auto r = run_kavrin(row.args, in(t));

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(left_in(t), "");
  }
}

// Names arrive on a pipe one at a time: each one's result is printed before
// kavrin waits for the next, and a name created after kavrin looked at its
// directory is found.
TEST(Lookup, NameCreatedWhileNamesArriveIsFoundAndEachResultShowsAtOnce) {
  temp_tree t;
  t.mkdir("d");
  t.file("d/foo1");
  e2e::run_options run = in(t);
  run.timeout_seconds = 30;
  bool created = false;
  run.dialogue = [&](const std::string& out, std::string* input) {
    if (input->empty()) {
      *input = "D/FOO1\n";  // no exact match: found without regard to case
      return false;
    }
    if (out.find("D/FOO1\r\n") == std::string::npos || created) return created;
    t.file("d/foo2");
    created = true;
    *input += "D/FOO2\n";
    return true;
  };

  auto r = run_kavrin({"-v", "-r", "-f", "-"}, run);

  EXPECT_FALSE(r.timed_out) << "the first result never showed while kavrin waited for input";
  EXPECT_TRUE(created);
  EXPECT_EQ(r.out, crlf("D/FOO1\nD/FOO2\n"));
  EXPECT_EQ(left_in(t), "d/");
}

// The permissions belong to the file, not to the name: removing a name never
// changes the mode its other names show, whether the name is an operand or
// an entry inside a tree. Where the removal fails, the change stands.
TEST(Exactness, RemovingANameLeavesTheModeOfItsOtherHardLinks) {
  REQUIRE_UNPRIVILEGED_RUNS();
  struct row {
    std::string operand;
    std::string link;  // the other name of s/a
  };
  const std::vector<row> rows = {{"t", "t/h"}, {"s/a", "elsewhere"}, {"S/A", "elsewhere"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.operand);
    temp_tree t;
    t.mkdir("s");
    t.mkdir("t");
    t.file("s/a", "shared", 0444);
    ASSERT_EQ(::link(t.path("s/a").c_str(), t.path(row.link).c_str()), 0);
    const std::string other = row.operand == "t" ? "s/a" : row.link;

    auto r = run_kavrin({"-r", row.operand}, in(t));

    EXPECT_EQ(r.out, announced({}));
    EXPECT_FALSE(t.exists(row.operand == "t" ? "t" : "s/a"));
    EXPECT_EQ(octal(t.mode(other)), "0444");
  }
}

TEST(Exactness, ChangeBeforeARefusedRemovalStands) {
  REQUIRE_UNPRIVILEGED_RUNS();
  temp_tree t;
  t.mkdir("r");
  t.file("r/f", "x", 0444);
  ASSERT_EQ(::link(t.path("r/f").c_str(), t.path("elsewhere").c_str()), 0);
  t.chown("r", 0, 0);
  t.chmod("r", 0555);  // root's: never opened up for uid 65534

  auto r = run_kavrin({"-r", "r/f"}, in(t));

  EXPECT_EQ(r.out, announced({"R\\F: Permission denied"}));
  EXPECT_EQ(octal(t.mode("r/f")), "0644");
  EXPECT_EQ(octal(t.mode("elsewhere")), "0644");
}

// Host names that no DOS path can spell are listed and reported, never
// removed, whatever their place in the listing.
TEST(Exactness, NamesDosCannotSpellAreReportedAndNeverRemoved) {
  REQUIRE_UNPRIVILEGED_RUNS();
  for (const std::vector<std::string>& options : {std::vector<std::string>{"-r", "-v"}, {"-v"}}) {
    SCOPED_TRACE(joined(options));
    temp_tree t;
    t.mkdir("t");
    for (const char* name : {"a", "q?", "s*", "x\\y", "z"}) t.file(std::string("t/") + name, "", 0444);
    std::vector<std::string> args = options;
    args.push_back("t");

    auto r = run_kavrin(args, in(t));

    const bool remove = options[0] == "-r";
    EXPECT_EQ(r.out, crlf(std::string("T\\a\n") +
                          "T\\q?: No such file or directory\n"
                          "T\\s*: No such file or directory\n"
                          "T\\x\\y: No such file or directory\n"
                          "T\\z\nT\n" +
                          (remove ? "T: Permission denied\n" : "")));
    EXPECT_EQ(left_in(t), remove ? "t/ t/q? t/s* t/x\\y" : "t/ t/a t/q? t/s* t/x\\y t/z");
    EXPECT_EQ(octal(t.mode("t/q?")), "0444");
  }
}

// A directory that can be read but not searched: every entry gets the same
// report, whether or not an entry before it was removed.
TEST(Exactness, EntriesOfADirectoryWithoutSearchPermissionAreReportedAlike) {
  REQUIRE_UNPRIVILEGED_RUNS();
  temp_tree t;
  for (const char* d : {"t", "t/m", "t/n"}) t.mkdir(d);
  t.file("t/a");
  t.file("t/m/x");
  t.file("t/n/x");
  t.file("t/n/y");
  t.chmod("t/m", 0600);
  t.chmod("t/n", 0600);

  auto r = run_kavrin({"-r", "-v", "t"}, in(t));

  EXPECT_EQ(r.out, crlf("T\\a\n"
                        "T\\m\\x: Permission denied\n"
                        "T\\m\nT\\m: Permission denied\n"
                        "T\\n\\x: Permission denied\n"
                        "T\\n\\y: Permission denied\n"
                        "T\\n\nT\\n: Permission denied\n"
                        "T\nT: Permission denied\n"));
  EXPECT_EQ(left_in(t), "t/ t/m/ t/m/x t/n/ t/n/x t/n/y");
}

// A directory too large to list in the memory there is: reported for itself
// as 'Not enough core', nothing in it changed, and the run goes on.
TEST(Exactness, DirectoryTooLargeForMemoryIsReportedAndTheRunGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
  temp_tree t;
  t.mkdir("big");
  const int dir = open(t.path("big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  char name[32];
  for (int i = 0; i < 200000; ++i) {
    snprintf(name, sizeof name, "file-with-a-longish-name-%06d", i);
    const int fd = openat(dir, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  close(dir);
  t.file("small", "", 0644);
  e2e::run_options run = in(t);
  run.address_space_kib = 10 * 1024;

  auto r = run_kavrin({"-m0", "big", "small"}, run);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, announced({"BIG: Not enough core"}));
  EXPECT_EQ(octal(t.mode("small")), "0444");
  EXPECT_EQ(octal(t.mode("big/file-with-a-longish-name-000000")), "0644");
#endif
}

}  // namespace
