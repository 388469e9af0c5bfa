// Names that hold control bytes: under -v and in reports each entry is one
// line, whatever its name holds, and no name sends a byte that a terminal
// would act on. Every run is a child process as uid 65534 on a temporary
// tree, on both the fast build and the reference one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using e2e::in;
using e2e::run_kavrin;
using e2e::temp_tree;

struct build_under_test {
  const char* name;
  std::string program;  // "" for the binary under test
};

std::vector<build_under_test> builds() { return {{"fast", ""}, {"reference", KAVRIN_REFERENCE}}; }

using lines = std::vector<std::string>;

// The output's lines (CR LF at the end of each, as DOS writes them), sorted:
// the order of a directory's entries is the disk's.
lines sorted_lines(const std::string& out) {
  lines got;
  std::size_t from = 0;
  for (std::size_t end; (end = out.find("\r\n", from)) != std::string::npos; from = end + 2)
    got.push_back(out.substr(from, end - from));
  EXPECT_EQ(from, out.size()) << "output does not end with a whole line";
  std::sort(got.begin(), got.end());
  return got;
}

// Bytes a terminal or a reader of lines would act on, other than the tab
// the user typed and each line's own CR LF.
void expect_no_control_bytes(const lines& got) {
  for (const std::string& line : got)
    for (const char c : line) {
      const auto b = static_cast<unsigned char>(c);
      EXPECT_TRUE((b >= 0x20 && b != 0x7f) || b == '\t') << "byte " << int(b) << " in '" << line << "'";
    }
}

// The entries' control bytes show as '?', one line each; the operand's tab
// stays a tab and its newline is '?'. Every entry is removed all the same.
TEST(ForgedNames, EachEntryIsOneLineWithItsControlBytesShownAsQuestionMarks) {
  for (const build_under_test& b : builds()) {
    SCOPED_TRACE(std::string(b.name) + " build");
    temp_tree t;
    t.mkdir("t\tt");
    t.file("t\tt/a\nX");
    t.file("t\tt/e\x1b[2J");
    t.file("t\tt/d\x7f");
    t.mkdir("t\tt/s\x01");
    t.file("t\tt/s\x01/c\rr");
    e2e::run_options run = in(t);
    run.program = b.program;

    auto r = run_kavrin({"-r", "-v", "t\tt", "no\nne"}, run);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const lines got = sorted_lines(r.out);
    EXPECT_EQ(got, (lines{
                       "NO?NE: No such file or directory",
                       "T\tT",
                       "T\tT\\a?X",
                       "T\tT\\d?",
                       "T\tT\\e?[2J",
                       "T\tT\\s?",
                       "T\tT\\s?\\c?r",
                   }));
    expect_no_control_bytes(got);
    EXPECT_FALSE(t.exists("t\tt"));
  }
}

// A name written to look like a report of its own, in a directory where its
// removal is refused: the real report is one line that names it with '?'.
TEST(ForgedNames, NameThatLooksLikeAReportGivesOneRealReportLine) {
  REQUIRE_UNPRIVILEGED_RUNS();
  for (const build_under_test& b : builds()) {
    SCOPED_TRACE(std::string(b.name) + " build");
    temp_tree t;
    t.mkdir("t");
    t.file("t/x\nDATA: Permission denied");
    t.file("t/e\x1b]0;owned\x07");
    t.chown("t", 0, 0);
    t.chmod("t", 0555);  // root's: uid 65534 can remove nothing in it
    e2e::run_options run = in(t);
    run.program = b.program;

    auto r = run_kavrin({"-r", "-v", "t"}, run);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const lines got = sorted_lines(r.out);
    EXPECT_EQ(got, (lines{
                       "T",
                       "T: Permission denied",
                       "T\\e?]0;owned?",
                       "T\\e?]0;owned?: Permission denied",
                       "T\\x?DATA: Permission denied",
                       "T\\x?DATA: Permission denied: Permission denied",
                   }));
    expect_no_control_bytes(got);
    EXPECT_TRUE(t.exists("t/x\nDATA: Permission denied"));
  }
}

// A names-file word is shown as written: the last word of a full line keeps
// the tab and the lone CR inside it; the names file's own name in its report
// has its newline shown as '?'.
TEST(ForgedNames, NamesFileWordsAndTheFileNameAreShownAsWritten) {
  for (const build_under_test& b : builds()) {
    SCOPED_TRACE(std::string(b.name) + " build");
    temp_tree t;
    t.mkdir("la\tst\rx");
    t.file("la\tst\rx/n\tm\x1b");
    std::string line;
    for (int i = 0; i < 127; ++i) line += "nope ";
    t.file("list", line + "la\tst\rx\n");
    e2e::run_options run = in(t);
    run.program = b.program;

    auto r = run_kavrin({"-r", "-v", "-s", "-flist"}, run);
    auto missing = run_kavrin({"-r", "-v", "-fli\nst"}, run);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sorted_lines(r.out), (lines{"la\tst\rx", "la\tst\rx\\n?m?"}));
    EXPECT_FALSE(t.exists("la\tst\rx"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "li?st: No such file or directory\r\n");
  }
}

}  // namespace
