// The command line of the built program: options and operands, the usage
// text and diagnostics, the names file and standard input, exit statuses.
// Every run is a child process as uid 65534 on a temporary tree, and its
// output is compared byte for byte, CR LF line ends included.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using e2e::crlf;
using e2e::run_kavrin;
using e2e::temp_tree;
using e2e::joined;
using e2e::in;
using e2e::octal;

const std::string usage_text = crlf(
    "usage: kavrin [ op ] [ files | directories ]\n"
    "\n"
    "op:\t-r\t  remove files and directories\n"
    "\t-m<mode>  change modes\n"
    "\t-v\t  verbosely\n"
    "\t-s\t  silent errors\n"
    "\t-f<fname> read names from a file\n");

// The report line for a path that does not exist, before CR LF conversion.
std::string missing(const std::string& name) { return name + ": No such file or directory\n"; }



// Every entry below the root with its permission bits, one per line.
std::string state_of(const temp_tree& t) {
  std::string text;
  for (const auto& [entry, mode] : t.modes()) text += entry + " " + octal(mode) + "\n";
  return text;
}

// Lower-case host names, so that upper-cased operands find them only through
// the case-blind lookup. Files are 0464: clearing the read-only attribute
// makes them 0664, setting it 0444; directories go from 0755 to 0555.
void make_fixture(temp_tree& t) {
  t.file("-", "dash", 0464);
  t.file("keep", "keep", 0464);
  t.mkdir("old", 0755);
  t.file("old/f", "f", 0464);
  t.mkdir("old/sub", 0755);
  t.file("old/sub/g", "g", 0464);
}

const std::string fixture_state =
    "- 0464\n"
    "keep 0464\n"
    "old/ 0755\n"
    "old/f 0464\n"
    "old/sub/ 0755\n"
    "old/sub/g 0464\n";

TEST(Cli, NoArgumentsAnnouncesTheRunAndChangesNothing) {
  temp_tree t;
  make_fixture(t);
  auto r = run_kavrin({}, in(t));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Please wait...\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(state_of(t), fixture_state);
}

TEST(Cli, VerboseOrSilentAloneSayNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-v"}, {"-s"}, {"-vs"}, {"-s", "-v"}}) {
    SCOPED_TRACE(joined(args));
    temp_tree t;
    make_fixture(t);
    auto r = run_kavrin(args, in(t));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(state_of(t), fixture_state);
  }
}

struct usage_case {
  std::vector<std::string> args;
  std::string diagnostic;
  std::string argv0 = "kavrin";
};

// The diagnostic names the program as its first argument spells it, then the
// usage text follows; nothing is announced or visited, and the status is 1.
TEST(Cli, UsageErrorsPrintDiagnosticAndUsageAndTouchNothing) {
  const usage_case cases[] = {
      {{"-x"}, "kavrin: illegal option -- x\n"},
      {{"-x", "keep"}, "kavrin: illegal option -- x\n"},
      {{"-R", "keep"}, "kavrin: illegal option -- R\n"},
      {{"-r", "-q", "keep"}, "kavrin: illegal option -- q\n"},
      {{"-vx", "keep"}, "kavrin: illegal option -- x\n"},
      {{"--x", "keep"}, "kavrin: illegal option -- -\n"},
      {{"-m"}, "kavrin: option requires an argument -- m\n"},
      {{"-r", "-f"}, "kavrin: option requires an argument -- f\n"},
      {{"-q"}, "/usr/local/bin/kavrin: illegal option -- q\n", "/usr/local/bin/kavrin"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.argv0 + " " + joined(row.args));
    temp_tree t;
    make_fixture(t);
    auto options = in(t);
    options.argv0 = row.argv0;
    auto r = run_kavrin(row.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, crlf(row.diagnostic) + usage_text);
    EXPECT_EQ(state_of(t), fixture_state);
  }
}

struct run_case {
  std::vector<std::string> args;
  std::string out;    // before CR LF conversion
  std::string state;  // the tree afterwards
};

TEST(Cli, OptionsAndOperandsOnATree) {
  const run_case cases[] = {
      // A lower-case operand is upper-cased and still finds the lower-case
      // host name; without -m or -r the read-only attribute is cleared.
      {{"-v", "keep"}, "KEEP\n",
       "- 0464\nkeep 0664\nold/ 0755\nold/f 0464\nold/sub/ 0755\nold/sub/g 0464\n"},
      {{"-r", "-v", "old"}, "OLD\\f\nOLD\\sub\\g\nOLD\\sub\nOLD\n", "- 0464\nkeep 0464\n"},
      // '/' in an operand becomes '\'.
      {{"-r", "-v", "old/sub"}, "OLD\\SUB\\g\nOLD\\SUB\n",
       "- 0464\nkeep 0464\nold/ 0755\nold/f 0464\n"},
      {{"-m0", "old"}, "Please wait...\n",
       "- 0464\nkeep 0464\nold/ 0555\nold/f 0444\nold/sub/ 0555\nold/sub/g 0444\n"},
      // The later of -r and -m wins.
      {{"-r", "-m0", "-v", "keep"}, "KEEP\n", "- 0464\nkeep 0444\nold/ 0755\nold/f 0464\nold/sub/ 0755\nold/sub/g 0464\n"},
      {{"-m0", "-r", "-v", "keep"}, "KEEP\n", "- 0464\nold/ 0755\nold/f 0464\nold/sub/ 0755\nold/sub/g 0464\n"},
      // -m takes the next element whatever it looks like: mode "-r" is 0.
      {{"-m", "-r", "keep"}, "Please wait...\n",
       "- 0464\nkeep 0444\nold/ 0755\nold/f 0464\nold/sub/ 0755\nold/sub/g 0464\n"},
      // Options end at the first operand: '-r' is the operand '-R'.
      {{"-v", "keep", "-r"}, "KEEP\n" + missing("-R"),
       "- 0464\nkeep 0664\nold/ 0755\nold/f 0464\nold/sub/ 0755\nold/sub/g 0464\n"},
      {{"-v", "--", "-r", "keep"}, missing("-R") + "KEEP\n",
       "- 0464\nkeep 0664\nold/ 0755\nold/f 0464\nold/sub/ 0755\nold/sub/g 0464\n"},
      // A lone "-" is an operand.
      {{"-r", "-v", "-"}, "-\n", "keep 0464\nold/ 0755\nold/f 0464\nold/sub/ 0755\nold/sub/g 0464\n"},
      // Failures are reported on standard output and the run goes on.
      {{"nothere", "keep"}, "Please wait...\n" + missing("NOTHERE"),
       "- 0464\nkeep 0664\nold/ 0755\nold/f 0464\nold/sub/ 0755\nold/sub/g 0464\n"},
      {{"-s", "nothere", "keep"}, "",
       "- 0464\nkeep 0664\nold/ 0755\nold/f 0464\nold/sub/ 0755\nold/sub/g 0464\n"},
      {{"-v", "-s", "nothere", "keep"}, "KEEP\n",
       "- 0464\nkeep 0664\nold/ 0755\nold/f 0464\nold/sub/ 0755\nold/sub/g 0464\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(joined(row.args));
    temp_tree t;
    make_fixture(t);
    auto r = run_kavrin(row.args, in(t));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, crlf(row.out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(state_of(t), row.state);
  }
}

// -r always clears the read-only attribute before deleting, even after -m0.
// The file sits in a directory of root's, so uid 65534 cannot delete it and
// the attribute change stays visible.
TEST(Cli, RemovalClearsTheReadOnlyAttributeWhateverModeCameBefore) {
  if (!e2e::can_drop_privileges())
    GTEST_SKIP() << "permissions mean nothing here unless kavrin runs as uid 65534";
  const run_case cases[] = {
      {{"-m0", "-r", "locked/f"}, "Please wait...\nLOCKED\\F: Permission denied\n", "locked/ 0755\nlocked/f 0664\n"},
      {{"-r", "-m0", "locked/f"}, "Please wait...\n", "locked/ 0755\nlocked/f 0444\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(joined(row.args));
    temp_tree t;
    t.mkdir("locked", 0755);
    t.file("locked/f", "f", 0464);
    t.chown("locked", 0, 0);
    auto r = run_kavrin(row.args, in(t));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, crlf(row.out));
    EXPECT_EQ(state_of(t), row.state);
  }
}

// The mode is the low 16 bits of a C number (decimal, 0 octal, 0x hex);
// only its bit 0x80 matters: set clears the read-only attribute.
TEST(Cli, ModeNumberDecidesTheReadOnlyAttribute) {
  const struct {
    std::string text;
    mode_t result;
  } cases[] = {
      {"0", 0444},       {"0x80", 0664},    {"0X80", 0664},   {"128", 0664},   {"127", 0444},
      {"0200", 0664},    {"0177", 0444},    {"-1", 0664},     {"+128", 0664},  {"65664", 0664},
      {"65536", 0444},   {"  0x80", 0664},  {"0x80junk", 0664}, {"junk", 0444}, {"0x7f", 0444},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE("-m" + row.text);
    temp_tree t;
    t.file("keep", "keep", 0464);
    auto r = run_kavrin({"-m" + row.text, "-v", "keep"}, in(t));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "KEEP\r\n");
    EXPECT_EQ(octal(t.mode("keep")), octal(row.result));
  }
}

// Operands are never expanded: a wildcard names nothing.
TEST(Cli, WildcardOperandNamesNothing) {
  temp_tree t;
  t.file("x.bak", "x", 0464);
  auto r = run_kavrin({"-r", "*.bak"}, in(t));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, crlf("Please wait...\n" + missing("*.BAK")));
  EXPECT_EQ(state_of(t), "x.bak 0464\n");
}

struct names_case {
  std::string what;
  std::string content;  // of the names file, byte for byte
  std::string out;      // of 'kavrin -v -f list', before CR LF conversion
};

// Names-file words are visited as they stand, in order; the ones that do not
// exist show in the report lines.
TEST(Cli, NamesFileLines) {
  std::string many_words, many_reports;
  for (int i = 0; i < 130; ++i) {
    many_words += "w" + std::to_string(i) + (i % 2 ? "\t" : " ");
    if (i < 127) many_reports += missing("w" + std::to_string(i));
  }
  many_reports += missing("w127\tw128 w129");
  // Lines longer than DOS's 1,023-byte reads are read whole: a word across
  // byte 1,023 stays one word, and a "#" there starts no comment.
  std::string straddling = "n1" + std::string(1019, ' ') + "bcdef n9\n";
  std::string hidden_tail = "n1" + std::string(1021, ' ') + "#n2 n3\n";

  const names_case cases[] = {
      {"comments", "# n0\nkeep\n  # n2\n#n3\n\n \t \n", "keep\n" + missing("#") + missing("n2")},
      {"CR LF lines", "n1\r\nn2  n3\r\n\r\nkeep\r\n", missing("n1") + missing("n2") + missing("n3") + "keep\n"},
      {"Ctrl-Z ends the file", "n1\nn2\x1An3\nn4\n", missing("n1") + missing("n2")},
      {"last line without newline", "n1\nn2 keep", missing("n1") + missing("n2") + "keep\n"},
      {"more than 128 words", many_words + "\n", many_reports},
      {"word across byte 1,023", straddling, missing("n1") + missing("bcdef") + missing("n9")},
      {"# at byte 1,024", hidden_tail + "n4\n", missing("n1") + missing("#n2") + missing("n3") + missing("n4")},
      {"words keep their case", "KeeP n1\n", "KeeP\n" + missing("n1")},
      {"empty file", "", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    temp_tree t;
    t.file("keep", "keep", 0464);
    t.file("list", row.content, 0644);
    auto r = run_kavrin({"-v", "-f", "list"}, in(t));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, crlf(row.out));
    EXPECT_EQ(r.err, "");
  }
}

// Names from the file are not rewritten: 'old/SUB' is visited as written.
TEST(Cli, NamesFileWordsKeepCaseAndSlashes) {
  temp_tree t;
  make_fixture(t);
  t.file("list", "Keep old/SUB\n", 0644);
  auto r = run_kavrin({"-r", "-v", "-flist"}, in(t));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, crlf("Keep\nold/SUB\\g\nold/SUB\n"));
  EXPECT_EQ(state_of(t), "- 0464\nlist 0644\nold/ 0755\nold/f 0464\n");
}

TEST(Cli, NamesFromStandardInputComeAfterTheOperands) {
  temp_tree t;
  t.file("keep", "keep", 0464);
  auto r = run_kavrin({"-v", "-f", "-", "zz", "nothere"}, in(t, "n1 keep\r\n# n2\nn3\x1An4\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, crlf(missing("ZZ") + missing("NOTHERE") + missing("n1") + "keep\n" + missing("n3")));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(octal(t.mode("keep")), "0664");
}

TEST(Cli, LaterNamesFileReplacesEarlierOne) {
  temp_tree t;
  t.file("list", "n1\n", 0644);
  auto r = run_kavrin({"-s", "-f", "absent", "-v", "-f", "list"}, in(t));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");  // silent: n1's report is not printed, and 'absent' is never opened
  r = run_kavrin({"-f", "absent", "-v", "-f", "list"}, in(t));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, crlf(missing("n1")));
}

// A names file that cannot be opened ends the run with status 1 and a report
// that even -s does not silence, after the operands have been dealt with.
TEST(Cli, UnopenableNamesFileEndsTheRunWithStatusOne) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-f", "absent", "nothere", "keep"}, "Please wait...\n" + missing("NOTHERE") + missing("absent")},
      {{"-s", "-f", "absent", "nothere", "keep"}, missing("absent")},
      {{"-v", "-f", "absent", "keep"}, "KEEP\n" + missing("absent")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(joined(row.args));
    temp_tree t;
    t.file("keep", "keep", 0464);
    auto r = run_kavrin(row.args, in(t));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, crlf(row.out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(octal(t.mode("keep")), "0664");
  }
}

TEST(Cli, UnreadableNamesFileIsReportedAsRefused) {
  if (!e2e::can_drop_privileges())
    GTEST_SKIP() << "permissions mean nothing here unless kavrin runs as uid 65534";
  temp_tree t;
  t.file("list", "keep\n", 0000);
  t.file("keep", "keep", 0464);
  auto r = run_kavrin({"-s", "-f", "list", "keep"}, in(t));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, crlf("list: Permission denied\n"));
  EXPECT_EQ(octal(t.mode("keep")), "0664");
}

// The names-file name is kept in the scratch space; one longer than 32,767
// bytes must come back whole in the report.
TEST(Cli, VeryLongNamesFileNameIsReportedWhole) {
  temp_tree t;
  std::string name(40000, 'n');
  name.back() = 'Z';
  auto r = run_kavrin({"-s", "-f", name}, in(t));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, crlf(missing(name)));
}

TEST(Cli, HundredThousandOperandsAreEachReportedOnceInOrder) {
  temp_tree t;
  std::vector<std::string> args;
  std::string expected = "Please wait...\n";
  for (int i = 0; i < 100000; ++i) {
    args.push_back("n" + std::to_string(i));
    expected += missing("N" + std::to_string(i));
  }
  auto r = run_kavrin(args, in(t));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.out == crlf(expected)) << "standard output differs; it has " << r.out.size()
                                       << " bytes, " << crlf(expected).size() << " expected";
  EXPECT_EQ(r.err, "");
}

}  // namespace
