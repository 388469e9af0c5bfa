// Tests of the option scanner: letters, attached and separate arguments, the
// end of the options, and the diagnostics written to handle 2.
#include "cmd/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake/fake_console.h"

namespace {

// Drives scan_option over argument vectors and checks its return value together with the state it
// keeps in globals between calls: the element index, the position inside that element, the last
// letter and its argument. Since that state outlives a scan, the fixture puts it back to the start
// and empties the fake console before each test. In the option string a colon marks a letter that
// takes an argument, so f and m need one while v, s and r stand alone.
constexpr const char* spec = "vsf:rm:";

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opt_index = 1;
    opt_report = 1;
    opt_letter = 0;
    opt_arg = nullptr;
    // Position 0 of an element is its dash, so scanning starts at 1, the first letter.
    opt_char_pos = 1;
    fake::reset_console();
  }

  // Builds a writable argument vector that lives as long as the test.
  char** make_argv(const std::vector<std::string>& args) {
    // The strings are copied before any pointer is taken: a later change to storage_ could move
    // their bytes, so a second make_argv invalidates the vector handed out before.
    storage_ = args;
    pointers_.clear();
    for (auto& s : storage_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }
  // Counts the strings, not the pointers, which are one more because of the closing null.
  int argc() const { return static_cast<int>(storage_.size()); }

  // Scans until -1 and describes each result: "v", "m=0" (letter with its
  // argument) or "?".
  std::vector<std::string> scan_all(char** argv) {
    std::vector<std::string> seen;
    // Bounds a scanner that never returns -1, so the test fails instead of hanging; vectors with
    // 100 results or more need their own loop.
    for (int guard = 0; guard < 100; ++guard) {
      int c = scan_option(argc(), argv, spec);
      if (c == -1) return seen;
      std::string item(1, static_cast<char>(c));
      // A letter whose argument is missing comes back as '?', so it gets no "=" part here.
      if (c == 'f' || c == 'm') item += "=" + std::string(opt_arg ? opt_arg : "(none)");
      seen.push_back(item);
    }
    ADD_FAILURE() << "the scan did not end";
    return seen;
  }

  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// One row: results in the form scan_all gives them, then opt_index after the scan, which is where
// the operands begin, and the exact text expected on handle 2.
struct scan_case {
  std::vector<std::string> argv;
  std::vector<std::string> results;
  int final_index;
  std::string diagnostics;
};

TEST_F(OptionsTest, ScansTheArgumentVector) {
  // An argument is the rest of its element if anything is left there, otherwise the whole next
  // element, even one that looks like an option. So "-fm" gives f the argument "m", and "-vf",
  // "list", "X" takes "list" and ends at index 3.
  const scan_case cases[] = {
      {{"kavrin"}, {}, 1, ""},
      {{"kavrin", "-v"}, {"v"}, 2, ""},
      {{"kavrin", "-vs"}, {"v", "s"}, 2, ""},
      {{"kavrin", "-v", "-s", "FOO"}, {"v", "s"}, 3, ""},
      {{"kavrin", "-m0"}, {"m=0"}, 2, ""},
      {{"kavrin", "-m", "0", "FOO"}, {"m=0"}, 3, ""},
      {{"kavrin", "-fm"}, {"f=m"}, 2, ""},
      {{"kavrin", "-vf", "list", "X"}, {"v", "f=list"}, 3, ""},
      {{"kavrin", "-f", "-v"}, {"f=-v"}, 3, ""},
      {{"kavrin", "-m", "-r", "X"}, {"m=-r"}, 3, ""},
      {{"kavrin", "-r", "-m0", "X"}, {"r", "m=0"}, 3, ""},
      {{"kavrin", "-f", "-", "X"}, {"f=-"}, 3, ""},
      // Scanning stops at the first operand, at a lone "-" and at an empty element.
      {{"kavrin", "FOO", "-r"}, {}, 1, ""},
      {{"kavrin", "-v", "FOO", "-r"}, {"v"}, 2, ""},
      {{"kavrin", "-", "-v"}, {}, 1, ""},
      {{"kavrin", "", "-v"}, {}, 1, ""},
      {{"kavrin", "/r", "FOO"}, {}, 1, ""},
      // "--" ends the options and is consumed.
      {{"kavrin", "--", "-x"}, {}, 2, ""},
      {{"kavrin", "-v", "--"}, {"v"}, 3, ""},
      // Letters outside the option string.
      {{"kavrin", "-x"}, {"?"}, 2, "kavrin: illegal option -- x\n"},
      {{"kavrin", "-vx", "FOO"}, {"v", "?"}, 2, "kavrin: illegal option -- x\n"},
      {{"kavrin", "-xv"}, {"?", "v"}, 2, "kavrin: illegal option -- x\n"},
      {{"kavrin", "-R", "FOO"}, {"?"}, 2, "kavrin: illegal option -- R\n"},
      {{"kavrin", "-:"}, {"?"}, 2, "kavrin: illegal option -- :\n"},
      {{"kavrin", "--x"}, {"?", "?"}, 2, "kavrin: illegal option -- -\nkavrin: illegal option -- x\n"},
      // The whole first element names the program, whatever it holds.
      {{"C:\\DOS\\KAVRIN.EXE", "-q"}, {"?"}, 2, "C:\\DOS\\KAVRIN.EXE: illegal option -- q\n"},
      {{"", "-q"}, {"?"}, 2, ": illegal option -- q\n"},
      // A missing argument.
      {{"kavrin", "-m"}, {"?"}, 2, "kavrin: option requires an argument -- m\n"},
      {{"kavrin", "-v", "-f"}, {"v", "?"}, 3, "kavrin: option requires an argument -- f\n"},
      {{"kavrin", "-sm"}, {"s", "?"}, 2, "kavrin: option requires an argument -- m\n"},
  };
  for (const auto& row : cases) {
    std::string trace;
    for (const auto& a : row.argv) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    // The framework calls SetUp once per test, not per row; without this call a row would start
    // from the index the previous one ended at.
    SetUp();
    char** argv = make_argv(row.argv);
    EXPECT_EQ(scan_all(argv), row.results);
    EXPECT_EQ(opt_index, row.final_index);
    EXPECT_EQ(opt_char_pos, 1u);
    EXPECT_EQ(fake::err(), row.diagnostics);
    EXPECT_EQ(fake::out(), "");
  }
}

// Each row ends the scan for a different reason: end of vector, operand, lone dash, empty element.
// None of these is consumed, so repeated calls stay put.
TEST_F(OptionsTest, FurtherCallsAfterTheEndChangeNothing) {
  const std::vector<std::string> cases[] = {
      {"kavrin", "-v"},
      {"kavrin", "FOO"},
      {"kavrin", "-", "-v"},
      {"kavrin", "", "-v"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    SetUp();
    char** argv = make_argv(args);
    scan_all(argv);
    int index = opt_index;
    char* arg = opt_arg;
    EXPECT_EQ(scan_option(argc(), argv, spec), -1);
    EXPECT_EQ(scan_option(argc(), argv, spec), -1);
    EXPECT_EQ(opt_index, index);
    EXPECT_EQ(opt_arg, arg);
  }
}

// The first -1 has already moved the index past "--", so a caller has to stop there: another call
// would take an operand such as "-v" for an option.
TEST_F(OptionsTest, DoubleDashIsConsumedSoANextCallGoesOn) {
  char** argv = make_argv({"kavrin", "--", "-v"});
  EXPECT_EQ(scan_option(argc(), argv, spec), -1);
  EXPECT_EQ(opt_index, 2);
  EXPECT_EQ(scan_option(argc(), argv, spec), 'v');
  EXPECT_EQ(opt_index, 3);
}

TEST_F(OptionsTest, ArgumentPointsIntoTheVectorItself) {
  char** argv = make_argv({"kavrin", "-m0x80", "-f", "names"});
  EXPECT_EQ(scan_option(argc(), argv, spec), 'm');
  // Two bytes in, past the dash and the m.
  EXPECT_EQ(opt_arg, argv[1] + 2);
  EXPECT_EQ(scan_option(argc(), argv, spec), 'f');
  EXPECT_EQ(opt_arg, argv[3]);
}

TEST_F(OptionsTest, ArgumentIsClearedByALetterWithoutOneAndKeptOnFailures) {
  char** argv = make_argv({"kavrin", "-m7", "-x", "-v", "-m"});
  EXPECT_EQ(scan_option(argc(), argv, spec), 'm');
  char* seven = opt_arg;
  EXPECT_EQ(scan_option(argc(), argv, spec), '?');
  EXPECT_EQ(opt_arg, seven);
  EXPECT_EQ(scan_option(argc(), argv, spec), 'v');
  EXPECT_EQ(opt_arg, nullptr);

  // The v before it left opt_arg null, so only a non-null marker can show that the failing call
  // does not write to it.
  char sentinel[] = "before";
  opt_arg = sentinel;
  EXPECT_EQ(scan_option(argc(), argv, spec), '?');  // -m without its argument
  EXPECT_EQ(opt_arg, sentinel);
  EXPECT_EQ(opt_index, argc());
  EXPECT_EQ(scan_option(argc(), argv, spec), -1);
  EXPECT_EQ(opt_arg, sentinel);
}

// Only an element that is exactly "--" ends the options. In "--x" the second dash is an illegal
// letter: the index stays at 1 with position 2, until x finishes the element.
TEST_F(OptionsTest, IllegalLetterLeavesTheScanInsideItsElement) {
  char** argv = make_argv({"kavrin", "--x", "FOO"});
  EXPECT_EQ(scan_option(argc(), argv, spec), '?');
  EXPECT_EQ(opt_letter, '-');
  EXPECT_EQ(opt_index, 1);
  EXPECT_EQ(opt_char_pos, 2u);
  EXPECT_EQ(scan_option(argc(), argv, spec), '?');
  EXPECT_EQ(opt_letter, 'x');
  EXPECT_EQ(opt_index, 2);
  EXPECT_EQ(opt_char_pos, 1u);
}

TEST_F(OptionsTest, LetterIsKeptAsASignedByte) {
  char** argv = make_argv({"kavrin", "-\xE9"});
  EXPECT_EQ(scan_option(argc(), argv, spec), '?');
  // 0xE9 is 233, and 233 - 256 = -23.
  EXPECT_EQ(opt_letter, -23);
  EXPECT_EQ(fake::err(), "kavrin: illegal option -- \xE9\n");
}

// Switching reports off silences both kinds of message, but the results and the index advance as
// usual.
TEST_F(OptionsTest, NoDiagnosticsWhileReportingIsOff) {
  opt_report = 0;
  char** argv = make_argv({"kavrin", "-x", "-m"});
  EXPECT_EQ(scan_option(argc(), argv, spec), '?');
  EXPECT_EQ(scan_option(argc(), argv, spec), '?');
  EXPECT_EQ(opt_index, 3);
  EXPECT_EQ(fake::err(), "");
}

TEST_F(OptionsTest, CountsDoNotWrapOnHugeVectorsAndElements) {
  // 40,000 elements and a 70,000-letter element pass any 16-bit count.
  std::vector<std::string> args{"kavrin"};
  // 40,000 is above 32,767, so a signed 16-bit index would go negative; 70,000 letters would wrap
  // even an unsigned position, to 4,464.
  args.insert(args.end(), 40000, "-v");
  args.push_back(std::string(1, '-') + std::string(70000, 's'));
  args.push_back("FOO");
  char** argv = make_argv(args);
  int v = 0, s = 0, other = 0;
  for (int c; (c = scan_option(argc(), argv, spec)) != -1;) {
    if (c == 'v') ++v;
    else if (c == 's') ++s;
    else if (++other > 10) break;
  }
  EXPECT_EQ(v, 40000);
  EXPECT_EQ(s, 70000);
  EXPECT_EQ(other, 0);
  // The program name is element 0, the "-v" elements are 1 to 40,000 and the long one is 40,001.
  EXPECT_EQ(opt_index, 40002);
  EXPECT_STREQ(argv[opt_index], "FOO");
}

}  // namespace
