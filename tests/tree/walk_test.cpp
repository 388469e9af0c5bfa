// Tests of the tree walk on the stand-in file services: what a user sees
// (verbose and report lines), the order of changes, and what is left.
#include "tree/walk.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "fake/fake_console.h"
#include "fake/fake_files.h"
#include "platform/error_code.h"
#include "tree/listing.h"

namespace {

// Console lines ("out: ...") and changes, interleaved in the order they happened.
std::vector<std::string> story_lines;
// Offset into fake::out() of the first byte not yet turned into a story line. It is only valid for
// the current console text, so it has to go back to 0 whenever the console is reset.
std::size_t output_taken = 0;

// Moves each finished line printed since the last call into story_lines. With "D\F\n" printed and
// output_taken at 0, the newline is at 3, so "out: D\F" is stored and the offset becomes 4. Text
// without its newline stays behind until a later call finds the line complete.
void take_output() {
  const std::string& out = fake::out();
  std::size_t end;
  while ((end = out.find('\n', output_taken)) != std::string::npos) {
    story_lines.push_back("out: " + out.substr(output_taken, end - output_taken));
    output_taken = end + 1;
  }
}

void hear_call(const std::string& call) {
  take_output();
  if (call.starts_with("chmod ") || call.starts_with("unlink ") || call.starts_with("rmdir "))
    story_lines.push_back(call);
}

// The extra take_output picks up lines printed after the last service call, such as the report of
// a failed final rmdir, which no observer call would collect.
std::vector<std::string> story() {
  take_output();
  return story_lines;
}

using lines = std::vector<std::string>;

class WalkTest : public ::testing::Test {
 protected:
  // Table tests call this again for each row, so it has to restore everything a row may touch. The
  // story and its offset are cleared along with the console: an old offset would skip the start of
  // the new output.
  void SetUp() override {
    fake::reset_console();
    fake::reset_files();
    run_settings = run_settings_type{};
    story_lines.clear();
    output_taken = 0;
    fake::observe(hear_call);
  }
  // Also runs when a test stops early at a failed assertion, so a heap limit cannot reach the next
  // test.
  void TearDown() override { fake::heap_unwatch(); }

  // Sets these four fields and leaves the others as SetUp made them. The default mode 0x180 leaves
  // an entry writable, while 0x100 and 0 leave it read-only, as the table in
  // NoneAndSetModeChangeEverythingAndRemoveNothing checks.
  static void settings(std::uint16_t operation, bool verbose = false, bool silent = false,
                       std::uint16_t mode = 0x180) {
    run_settings.operation = operation;
    run_settings.verbose = verbose;
    run_settings.silent = silent;
    run_settings.mode = mode;
  }

  // Walks the operands, changing nothing: the search patterns are those wanted.
  static void patterns_match(const lines& operands, const lines& want) {
    settings(op_none);
    for (const std::string& operand : operands) visit_path(operand.c_str());
    lines patterns;
    // The log covers everything since SetUp, so this helper can be used once per SetUp.
    // "find_first " is 11 characters long, so substr(11) is the bare pattern.
    for (const std::string& call : fake::calls())
      if (call.starts_with("find_first ")) patterns.push_back(call.substr(11));
    EXPECT_EQ(patterns, want);
    // Neither verbose nor silent is set, so empty output means that no operand or entry was
    // reported as failed.
    EXPECT_EQ(fake::out(), "");
  }

  // D holding F and S, S holding G.
  static void make_d() {
    // Adding a file also makes the directories above it, so these two calls give four entries: D,
    // D\F, D\S and D\S\G. F is added first and is therefore listed first, which the expected
    // stories rely on.
    fake::add_file("D\\F");
    fake::add_file("D\\S\\G");
  }
};

// For each entry the path is printed, then the mode is set, then the entry is deleted. A directory
// has to wait for its contents, because rmdir is refused while anything is left in it.
TEST_F(WalkTest, VerboseRemovalIsDepthFirstDirectoryLast) {
  make_d();
  settings(op_remove, true);
  visit_path("D");
  EXPECT_EQ(fake::out(), "D\\F\nD\\S\\G\nD\\S\nD\n");
  EXPECT_EQ(story(), (lines{
                         "out: D\\F",
                         "chmod D\\F 0x180",
                         "unlink D\\F",
                         "out: D\\S\\G",
                         "chmod D\\S\\G 0x180",
                         "unlink D\\S\\G",
                         "out: D\\S",
                         "chmod D\\S 0x180",
                         "rmdir D\\S",
                         "out: D",
                         "chmod D 0x180",
                         "rmdir D",
                     }));
  EXPECT_EQ(fake::left(), lines{});
  EXPECT_EQ(fake::open_searches(), 0);
}

// The names are chosen so that listing order differs from any alphabetical order: sorted with or
// without regard to case, AA would come first and zz last.
TEST_F(WalkTest, EntriesInListingOrderNotSorted) {
  fake::add_file("D\\zz");
  fake::add_file("D\\AA");
  fake::add_file("D\\mm");
  settings(op_none, true);
  visit_path("D");
  EXPECT_EQ(fake::out(), "D\\zz\nD\\AA\nD\\mm\nD\n");
}

// The mode has to be set before the delete: a file still read-only is refused with "Permission
// denied", as FailedAttributeChangeLeavesTheDeleteToReportItsOwnReason shows. Empty output here
// means that no delete was refused.
TEST_F(WalkTest, ReadOnlyEntriesAreClearedThenRemoved) {
  fake::add_file("R\\FILE", true);
  fake::add_dir("R\\SUB", true);
  fake::add_file("R\\SUB\\INNER", true);
  fake::add_file("LONE", true);
  fake::add_dir("R", true);
  settings(op_remove);
  visit_path("R");
  visit_path("LONE");
  EXPECT_EQ(fake::out(), "");
  EXPECT_EQ(fake::left(), lines{});
}

TEST_F(WalkTest, OnlyDotAndDotDotAreSkipped) {
  // "." and ".." would climb or loop; every other name, however dotted, is an entry.
  fake::add_file("D\\.hidden");
  fake::add_file("D\\...");
  fake::add_dir("D\\..x");
  fake::add_file("D\\.x");
  // Stands beside D, so a walk that followed ".." out of D would reach and remove it.
  fake::add_file("OUTSIDE");
  settings(op_remove, true);
  visit_path("D");
  EXPECT_EQ(fake::out(), "D\\.hidden\nD\\...\nD\\..x\nD\\.x\nD\n");
  EXPECT_EQ(fake::left(), lines{"OUTSIDE"});
}

TEST_F(WalkTest, NoneAndSetModeChangeEverythingAndRemoveNothing) {
  struct row {
    std::uint16_t operation;
    std::uint16_t mode;
    bool read_only_after;
    const char* mode_text;
  };
  const row rows[] = {
      {op_none, 0x180, false, "0x180"},
      {op_set_mode, 0x180, false, "0x180"},
      {op_set_mode, 0x100, true, "0x100"},
      {op_set_mode, 0x0, true, "0x0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.operation) + " mode " + r.mode_text);
    SetUp();
    make_d();
    // RO starts read-only and the others writable, so the rows check the mode change in both
    // directions.
    fake::add_file("D\\S\\RO", true);
    settings(r.operation, false, false, r.mode);
    visit_path("D");
    std::string m = std::string(" ") + r.mode_text;
    // The order is the same as for a removal, contents before their directory. The story would
    // also hold any unlink or rmdir, so this comparison proves that none was made.
    EXPECT_EQ(story(), (lines{"chmod D\\F" + m, "chmod D\\S\\G" + m, "chmod D\\S\\RO" + m,
                              "chmod D\\S" + m, "chmod D" + m}));
    EXPECT_EQ(fake::left(), (lines{"D", "D\\F", "D\\S", "D\\S\\G", "D\\S\\RO"}));
    for (const std::string& path : fake::left()) EXPECT_EQ(fake::read_only(path), r.read_only_after) << path;
    EXPECT_EQ(fake::out(), "");
  }
}

TEST_F(WalkTest, UndeletableFileGivesTwoReportsAndNothingElseIsLost) {
  fake::add_file("D\\A");
  fake::add_file("D\\F");
  fake::add_file("D\\S\\B");
  fake::fail("unlink", "D\\F", 13);
  settings(op_remove);
  visit_path("D");
  // The second report follows from the first: D\F is still there, so rmdir D is refused too. A and
  // S\B, listed before and after F, are gone all the same.
  EXPECT_EQ(fake::out(), "D\\F: Permission denied\nD: Permission denied\n");
  EXPECT_EQ(fake::left(), (lines{"D", "D\\F"}));
}

// The failures carry different codes so that a stale one would show. Code 5 has no text and leaves
// "D\A: " bare, -1 prints as an unknown error, and D is then refused for its own reason because A
// and E are still in it.
TEST_F(WalkTest, ReportsComeRightAfterTheirFailureWithItsCode) {
  fake::add_file("D\\A");
  fake::add_file("D\\B");
  fake::add_dir("D\\E");
  fake::fail("unlink", "D\\A", 5);
  fake::fail("rmdir", "D\\E", -1);
  settings(op_remove, true);
  visit_path("D");
  EXPECT_EQ(story(), (lines{
                         "out: D\\A",
                         "chmod D\\A 0x180",
                         "unlink D\\A",
                         "out: D\\A: ",
                         "out: D\\B",
                         "chmod D\\B 0x180",
                         "unlink D\\B",
                         "out: D\\E",
                         "chmod D\\E 0x180",
                         "rmdir D\\E",
                         "out: D\\E: unknown error -1",
                         "out: D",
                         "chmod D 0x180",
                         "rmdir D",
                         "out: D: Permission denied",
                     }));
}

// Three different codes are used and none may appear in the output. The entries are writable from
// the start, so the deletes succeed without the mode change.
TEST_F(WalkTest, FailedAttributeChangeIsSilentAndDeleteStillTried) {
  fake::add_file("D\\F");
  fake::add_dir("D\\S");
  fake::fail("chmod", "D\\F", 13);
  fake::fail("chmod", "D\\S", 5);
  fake::fail("chmod", "D", 2);
  settings(op_remove);
  visit_path("D");
  EXPECT_EQ(fake::out(), "");
  EXPECT_EQ(fake::left(), lines{});
}

TEST_F(WalkTest, FailedAttributeChangeLeavesTheDeleteToReportItsOwnReason) {
  fake::add_file("D\\RO", true);
  fake::fail("chmod", "D\\RO", 5);
  settings(op_remove);
  visit_path("D");
  // Code 5 has no text, so a report of the failed mode change would read "D\RO: ". The text
  // "Permission denied" shows that the reason comes from the unlink, refused because RO is still
  // read-only.
  EXPECT_EQ(fake::out(), "D\\RO: Permission denied\nD: Permission denied\n");
}

TEST_F(WalkTest, MissingPathGivesOneReportAndNothingElse) {
  struct row {
    const char* path;
    bool silent;
    const char* out;
  };
  const row rows[] = {
      {"NOPE", false, "NOPE: No such file or directory\n"},
      {"D\\NOPE", false, "D\\NOPE: No such file or directory\n"},
      {"D\\*", false, "D\\*: No such file or directory\n"},
      {"D\\F?", false, "D\\F?: No such file or directory\n"},
      {"NOPE", true, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.path) + (r.silent ? " silent" : ""));
    SetUp();
    make_d();
    settings(op_remove, true, r.silent);
    visit_path(r.path);
    EXPECT_EQ(fake::out(), r.out);
    // The single stat decides that the operand is missing. No search follows, which matters for
    // "D\*" and "D\F?": as search patterns they could match entries of D and have them removed.
    EXPECT_EQ(fake::calls(), lines{std::string("stat ") + r.path});
    EXPECT_EQ(fake::count_left(), 4);
  }
}

// Covers four sources of a report: a refused unlink, a directory that cannot be listed, the rmdir
// of D that fails because of both, and a missing operand. LOCKED is empty but stays, since a
// directory whose listing fails is not removed.
TEST_F(WalkTest, SilentSuppressesEveryReportButNotTheWork) {
  fake::add_file("D\\KEEP");
  fake::add_file("D\\GO");
  fake::add_dir("D\\LOCKED");
  fake::fail("unlink", "D\\KEEP", 13);
  fake::fail_search("D\\LOCKED", 13);
  settings(op_remove, false, true);
  visit_path("D");
  visit_path("NOPE");
  EXPECT_EQ(fake::out(), "");
  EXPECT_EQ(fake::left(), (lines{"D", "D\\KEEP", "D\\LOCKED"}));
}

TEST_F(WalkTest, VerboseAndSilentPrintEveryPathAndNoReport) {
  fake::add_file("D\\KEEP");
  fake::add_file("D\\GO");
  fake::fail("unlink", "D\\KEEP", 13);
  settings(op_remove, true, true);
  visit_path("D");
  visit_path("NOPE");
  // KEEP is printed although its delete fails, because the path is written before the attempt.
  // NOPE is not printed at all: a missing operand never gets as far as the verbose line.
  EXPECT_EQ(fake::out(), "D\\KEEP\nD\\GO\nD\n");
  EXPECT_EQ(fake::left(), (lines{"D", "D\\KEEP"}));
}

TEST_F(WalkTest, UnreadableDirectoryIsReportedAndLeftAlone) {
  // Fails at the first search call, or part-way through the entries.
  for (long entries_before : {0L, 1L, 3L}) {
    SCOPED_TRACE(entries_before);
    SetUp();
    fake::add_file("D\\F");
    // U and X are read-only so that a stray mode change shows: 0x180 would make them writable.
    fake::add_dir("D\\U", true);
    fake::add_file("D\\U\\X", true);
    fake::add_file("D\\U\\Y");
    fake::fail_search("D\\U", 13, entries_before);
    settings(op_remove, true);
    visit_path("D");
    // D\U has a report but no verbose line and no chmod. With three entries read, ".", ".." and X
    // were found before the failure, and X is still untouched, so a listing has to be complete
    // before work on its entries starts.
    EXPECT_EQ(story(), (lines{
                           "out: D\\F",
                           "chmod D\\F 0x180",
                           "unlink D\\F",
                           "out: D\\U: Permission denied",
                           "out: D",
                           "chmod D 0x180",
                           "rmdir D",
                           "out: D: Permission denied",
                       }));
    EXPECT_EQ(fake::left(), (lines{"D", "D\\U", "D\\U\\X", "D\\U\\Y"}));
    EXPECT_TRUE(fake::read_only("D\\U"));
    EXPECT_TRUE(fake::read_only("D\\U\\X"));
    EXPECT_EQ(fake::open_searches(), 0);
  }
}

TEST_F(WalkTest, ListingOutOfMemoryIsReportedAndLeftAlone) {
  // Two heap calls build the listing of D (the block names are gathered in,
  // and the first chunk listings are kept in); D\S's one name outgrows the
  // gathering block, and that growth is the call refused.
  const std::string long_name(200, 'G');
  fake::add_file("D\\F");
  // "." and ".." take 5 bytes with their NULs and this name takes 201, so 206 bytes are needed
  // where the first gathering block holds 128.
  fake::add_file("D\\S\\" + long_name);
  settings(op_remove, true);
  fake::heap_fail_after(2);
  visit_path("D");
  fake::heap_unwatch();
  EXPECT_EQ(fake::out(), "D\\F\nD\\S: Not enough core\nD\nD: Permission denied\n");
  EXPECT_EQ(fake::left(), (lines{"D", "D\\S", "D\\S\\" + long_name}));
  EXPECT_EQ(fake::open_searches(), 0);
}

// Names read from directories cannot forge a line or drive a terminal: each
// control byte of theirs shows as '?'. What was typed keeps its tab; only its
// newline is masked. Nothing changes in what is done to the entries.
TEST_F(WalkTest, ControlBytesOfNamesReadShowAsQuestionMarks) {
  const std::string top = "O\n\tP";  // as the driver hands it over
  fake::add_file(top + "\\a\nX");
  fake::add_file(top + "\\e\x1b[2J");
  // Makes a directory with a control byte in its name and a file inside it, so a name that was
  // read has to be masked in the middle of a longer path as well as at its end.
  fake::add_file(top + "\\d\x7f\\g\tH");
  fake::add_dir(top + "\\u\x01");
  // Printed raw, the newline would make the rest of this name look like a report about a file
  // called DATA.
  fake::add_file(top + "\\x\nDATA: Permission denied");
  fake::add_file("F\n\tG");
  fake::add_file("Q\\\t");
  fake::fail("unlink", top + "\\x\nDATA: Permission denied", 13);
  fake::fail_search(top + "\\u\x01", 5);
  settings(op_remove, true);
  visit_path(top.c_str());
  visit_path("F\n\tG");
  visit_path("NO\x1b\t");
  // The masked part has to start anew for each operand. The tab is at offset 2 of "Q\<tab>",
  // behind the one typed byte, but the operands before it were 4 bytes long: with their length
  // still in force the tab would be printed as typed.
  visit_path("Q");
  // Only the printed lines are masked. The chmod, unlink and rmdir lines keep the raw bytes, since
  // a masked path would name a different entry. A raw newline in the output would also show here,
  // as take_output would split the line in two.
  EXPECT_EQ(story(), (lines{
                         "out: O?\tP\\a?X",
                         "chmod " + top + "\\a\nX 0x180",
                         "unlink " + top + "\\a\nX",
                         "out: O?\tP\\e?[2J",
                         "chmod " + top + "\\e\x1b[2J 0x180",
                         "unlink " + top + "\\e\x1b[2J",
                         "out: O?\tP\\d?\\g?H",
                         "chmod " + top + "\\d\x7f\\g\tH 0x180",
                         "unlink " + top + "\\d\x7f\\g\tH",
                         "out: O?\tP\\d?",
                         "chmod " + top + "\\d\x7f 0x180",
                         "rmdir " + top + "\\d\x7f",
                         "out: O?\tP\\u?: ",
                         "out: O?\tP\\x?DATA: Permission denied",
                         "chmod " + top + "\\x\nDATA: Permission denied 0x180",
                         "unlink " + top + "\\x\nDATA: Permission denied",
                         "out: O?\tP\\x?DATA: Permission denied: Permission denied",
                         "out: O?\tP",
                         "chmod " + top + " 0x180",
                         "rmdir " + top,
                         "out: O?\tP: Permission denied",
                         "out: F?\tG",
                         "chmod F\n\tG 0x180",
                         "unlink F\n\tG",
                         "out: NO?\t: No such file or directory",
                         // A shorter operand after a longer one: its entry's tab was read.
                         "out: Q\\?",
                         "chmod Q\\\t 0x180",
                         "unlink Q\\\t",
                         "out: Q",
                         "chmod Q 0x180",
                         "rmdir Q",
                     }));
  EXPECT_EQ(fake::left(), (lines{top, top + "\\u\x01", top + "\\x\nDATA: Permission denied"}));
}

TEST_F(WalkTest, PlainFileOperand) {
  fake::add_file("F", true);
  settings(op_remove, true);
  visit_path("F");
  EXPECT_EQ(story(), (lines{"out: F", "chmod F 0x180", "unlink F"}));
  EXPECT_EQ(fake::left(), lines{});
}

TEST_F(WalkTest, PathEndingInBackslashDoublesItForChildren) {
  struct row {
    const char* top;  // made in the stand-in tree ("" for its root)
    const char* operand;
    const char* out;
  };
  // A child's path is the operand, a backslash and the name, so "C:\" and NAME give "C:\\NAME"
  // with two backslashes. The operand itself is printed last and unchanged.
  const row rows[] = {
      {"C:", "C:\\", "C:\\\\NAME\nC:\\\\SUB\\X\nC:\\\\SUB\nC:\\\n"},
      {"", "\\", "\\\\NAME\n\\\\SUB\\X\n\\\\SUB\n\\\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.operand);
    SetUp();
    std::string top = *r.top != '\0' ? std::string(r.top) + "\\" : "";
    fake::add_file(top + "NAME");
    fake::add_file(top + "SUB\\X");
    settings(op_none, true);
    visit_path(r.operand);
    EXPECT_EQ(fake::out(), r.out);
    std::string doubled = std::string(r.operand) + "\\NAME";
    EXPECT_NE(std::find(fake::calls().begin(), fake::calls().end(), "chmod " + doubled + " 0x180"),
              fake::calls().end());
    // The search pattern itself is not doubled.
    std::string pattern = "find_first " + std::string(r.operand) + "*.*";
    // Skips the 11 characters of "find_first " so that only the path is rewritten, as in "C:\*.*"
    // to "c:\*.*".
    normalize_pattern(pattern.data() + 11);
    EXPECT_NE(std::find(fake::calls().begin(), fake::calls().end(), pattern), fake::calls().end());
  }
}

TEST_F(WalkTest, EachDirectorySearchesItsOwnPathLowerCased) {
  // Subdirectories' patterns are made from their parents' as the walk goes
  // down; each must still be its own path rewritten, after any operand
  // before it, whatever the case, separators and bytes of the names.
  struct row {
    std::vector<std::string> operands;
    std::vector<std::string> patterns;
  };
  // The literals are split after \xC4 because a hex escape takes in every hex digit that follows,
  // and the "e" of "ep" is one. The byte itself stays as it is while the letters around it are
  // lower-cased. In the last row TOP follows two other operands, so bytes left from their patterns
  // would show.
  const row rows[] = {
      {{"TOP"}, {"top\\*.*", "top\\sub\\*.*", "top\\sub\\\xC4" "ep\\*.*"}},
      {{"Top/Sub"}, {"top\\sub\\*.*", "top\\sub\\\xC4" "ep\\*.*"}},
      {{"C:\\"}, {"c:\\*.*", "c:\\\\other\\*.*"}},
      {{"TOP\\SUB", "C:\\OTHER", "TOP"},
       {"top\\sub\\*.*", "top\\sub\\\xC4" "ep\\*.*", "c:\\other\\*.*", "top\\*.*",
        "top\\sub\\*.*", "top\\sub\\\xC4" "ep\\*.*"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.operands.front());
    SetUp();
    fake::add_file("Top\\Sub\\\xC4" "Ep\\F");
    fake::add_file("C:\\Other\\G");
    patterns_match(r.operands, r.patterns);
  }
}

TEST_F(WalkTest, EveryPathKeepsWhatTheWalkDeclaredOfIt) {
  // After each listing opens, the walk tells the services how much of the
  // paths that follow is that directory's path: every path and pattern
  // handed over until the listing closes (and the directory's own, in its
  // parent) must begin with it, and hold one name after it.
  struct row {
    std::vector<std::string> operands;
    std::uint16_t operation;
    long listed;  // directories listed, each declared once
  };
  // The counts for the tree made below: Top, Sub, Deep and X are 4; Sub and Deep, then Deep again,
  // are 3; C: and Other are 2; the root with all six directories is 7. The second row only sets
  // modes, so its second operand is still there to be walked.
  const row rows[] = {
      {{"Top"}, op_remove, 4},
      {{"TOP\\SUB", "top/Sub/Deep"}, op_set_mode, 3},
      {{"C:\\"}, op_none, 2},
      {{"\\"}, op_remove, 7},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.operands.front());
    SetUp();
    fake::add_file("Top\\A_File");
    fake::add_file("Top\\Sub\\Deep\\F");
    fake::add_file("Top\\Sub\\Z");
    fake::add_file("Top\\X\\G");
    fake::add_file("C:\\Other\\H");
    settings(r.operation, true);
    for (const std::string& operand : r.operands) visit_path(operand.c_str());
    EXPECT_EQ(fake::broken_declarations(), lines{});
    EXPECT_EQ(fake::declarations(), r.listed);
  }
}

TEST_F(WalkTest, PatternsAfterFilesAndSiblingDirectories) {
  // A directory's pattern after a longer file name and after a sibling's
  // whole subtree at the same level: none of their bytes may be left in it.
  fake::add_file("Top\\A_File_With_A_Longer_Name");
  fake::add_file("Top\\Sub\\Deeper_Dir\\F");
  fake::add_file("Top\\Sub\\Z");
  fake::add_file("Top\\X\\G");
  // "top\x" is shorter than the file's path and the paths under Sub before it, so any byte left
  // over from them would show behind the X.
  patterns_match({"TOP"}, {"top\\*.*", "top\\sub\\*.*", "top\\sub\\deeper_dir\\*.*", "top\\x\\*.*"});
}

TEST_F(WalkTest, LongNamesAndPathsPastDosLimits) {
  std::string long_name(300, 'n');
  // The chain is 3 + 20 * 27 = 543 bytes long, and the file's backslash and 300-byte name bring
  // the full path to 844.
  std::string deepest = fake::add_chain("TOP", "DIRECTORY_WITH_A_LONG_NAME", 20);
  fake::add_file(deepest + "\\" + long_name);
  settings(op_remove, true);
  visit_path("TOP");
  // Each directory in the chain holds one entry, so the first path printed is the deepest one.
  std::string first_line = fake::out().substr(0, fake::out().find('\n'));
  EXPECT_EQ(first_line, deepest + "\\" + long_name);
  EXPECT_EQ(fake::left(), lines{});
}

// Runs the work on a thread with exactly an 8 MiB stack.
void run_with_8_mib_stack(void (*work)()) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 8 MiB shared by 10,000 nested directories is about 838 bytes for each, which limits what a
  // walk may keep on the stack per level.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 8u << 20), 0);
  pthread_t thread;
  // pthread_create passes a single void*, so the function pointer travels as that argument and is
  // cast back here. The lambda captures nothing, which lets it convert to the plain function
  // pointer the call expects.
  auto trampoline = [](void* arg) -> void* {
    reinterpret_cast<void (*)()>(arg)();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, reinterpret_cast<void*>(work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Lower-case names keep the stand-in's lookups cheap (search patterns are
// lower-cased); the log of 10,000 ever longer paths is not kept.
constexpr long deep_levels = 10000;

TEST_F(WalkTest, DeepTreeIsRemovedCompletely) {
  std::string deepest = fake::add_chain("deep", "l", deep_levels);
  // Read-only and at the very bottom, so the mode still has to be set on a path of 20,011 bytes
  // before the file can go.
  fake::add_file(deepest + "\\bottom", true);
  fake::keep_log(false);
  settings(op_remove);
  run_with_8_mib_stack([] { visit_path("deep"); });
  EXPECT_EQ(fake::out(), "");
  EXPECT_EQ(fake::count_left(), 0);
  EXPECT_EQ(fake::open_searches(), 0);
}

TEST_F(WalkTest, DeepTreeGetsTheModeEverywhere) {
  std::string deepest = fake::add_chain("deep", "l", deep_levels);
  fake::add_file(deepest + "\\bottom");
  fake::keep_log(false);
  settings(op_set_mode, false, false, 0);
  run_with_8_mib_stack([] { visit_path("deep"); });
  EXPECT_EQ(fake::out(), "");
  EXPECT_EQ(fake::count_left(), deep_levels + 2);
  // deep, its 10,000 levels and bottom make 10,002 entries. Mode 0 makes an entry read-only, so
  // this count has to equal the full one; a smaller number means the walk missed some.
  EXPECT_EQ(fake::count_left(true), deep_levels + 2);
  EXPECT_EQ(fake::open_searches(), 0);
}

}  // namespace
