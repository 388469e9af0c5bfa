// The progress line's text: what a terminal is given to show.
#include "platform/progress.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "fake/fake_terminal.h"
#include "platform/console.h"

namespace {

struct text_case {
  const char* what;
  std::uint64_t entries;
  const char* operand;  // none while there is one operand
  // Budget for the whole text, counted in bytes: at most columns - 1 are used, and 0 is taken as
  // 80.
  std::size_t columns;
  std::string expected;
};

TEST(ProgressText, CountsNamesTheOperandAndFitsTheTerminal) {
  // Declared before the table because a row keeps its c_str(); 100 bytes overrun the 79 available,
  // leaving 63 after the 16-byte prefix.
  const std::string long_name(100, 'n');
  const text_case cases[] = {
      {"one entry", 1, nullptr, 80, "1 entry done"},
      {"no operand named while there is one", 42, nullptr, 80, "42 entries done"},
      {"the current operand", 7, "OLD\\SUB", 80, "7 entries done (OLD\\SUB)"},
      {"escape and line end in a name", 3, "a\x1b[2Jb\nc\r", 80, "3 entries done (a?[2Jb?c?)"},
      {"DEL", 3, "a\x7f", 80, "3 entries done (a?)"},
      {"UTF-8 kept", 5, "Gr\xc3\xbc\xc3\x9f" "e", 80, "5 entries done (Gr\xc3\xbc\xc3\x9f" "e)"},
      {"C1 control spelt in UTF-8", 5, "x\xc2\x9by", 80, "5 entries done (x?" "?y)"},
      {"bytes that are no UTF-8", 5, "\xff\xc3(\xe2\x82", 80, "5 entries done (?" "?(?" "?)"},
      {"overlong and surrogate forms", 5, "\xe0\x80\xaf\xed\xa0\x80", 80, "5 entries done (" + std::string(6, '?') + ")"},
      {"never the last column", 12, "abcdefghij", 20, "12 entries done (ab"},
      {"a character is not cut", 12, "\xc3\xa9\xc3\xa9\xc3\xa9", 21, "12 entries done (\xc3\xa9"},
      {"width unknown: 80 columns", 9, long_name.c_str(), 0, "9 entries done (" + std::string(63, 'n')},
      {"a terminal one column wide", 9, nullptr, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(progress_text(c.entries, c.operand, c.columns), c.expected);
  }
}

// Standard output sent to a temporary file while the test runs; take()
// gives what was written since the last call.
class captured_output {
 public:
  captured_output() {
    file_ = std::tmpfile();
    std::fflush(nullptr);
    saved_ = dup(1);
    dup2(fileno(file_), 1);
  }
  ~captured_output() {
    dup2(saved_, 1);
    close(saved_);
    std::fclose(file_);
  }
  std::string take() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = pread(fileno(file_), buf, sizeof buf, read_)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      read_ += n;
    }
    return text;
  }

 private:
  std::FILE* file_;
  int saved_;
  off_t read_ = 0;
};

struct moment {
  std::uint64_t now_ms;  // the clock while these entries are counted
  unsigned entries;      // a multiple of 16, the entries between clock reads
  std::string drawn;     // what reaches the terminal meanwhile
};

// The line waits a quarter of a second after the announcement (a short run
// shows nothing), then is redrawn at most every tenth of a second, whatever
// the number of entries in between. The clock is the test's.
TEST(ProgressLine, FirstDrawnAfterAQuarterSecondThenTenTimesASecondAtMost) {
  fake::reset_terminal();
  fake::terminal().is_terminal = true;
  fake::terminal().columns = 80;
  fake::terminal().now_ms = 5000;
  const moment moments[] = {
      {5000, 16, ""},
      {5100, 64, ""},
      {5249, 16, ""},
      {5250, 16, "\r112 entries done\x1b[K"},
      {5300, 32, ""},
      {5349, 16, ""},
      {5350, 16, "\r176 entries done\x1b[K"},
      {5350, 160, ""},
      {9000, 16, "\r352 entries done\x1b[K"},
  };
  std::string announced;
  std::vector<std::string> drawn;
  std::string erased;
  {
    captured_output out;
    con_printf("Please wait...\n");
    con_flush();
    announced = out.take();
    progress_show();
    for (const moment& m : moments) {
      fake::terminal().now_ms = m.now_ms;
      for (unsigned i = 0; i < m.entries; ++i) progress_entry();
      drawn.push_back(out.take());
    }
    con_finish(0);
    erased = out.take();
  }
  progress_on = false;  // the other tests of this program run without the line
  fake::reset_terminal();
  EXPECT_EQ(announced, "Please wait...\r\n");
  for (std::size_t i = 0; i < std::size(moments); ++i) {
    SCOPED_TRACE("at " + std::to_string(moments[i].now_ms) + " ms");
    EXPECT_EQ(drawn[i], moments[i].drawn);
  }
  EXPECT_EQ(erased, "\r\x1b[K");
}

// Where standard output is no terminal, nothing is ever drawn.
TEST(ProgressLine, NeverDrawnWhereStandardOutputIsNoTerminal) {
  fake::reset_terminal();
  fake::terminal().now_ms = 1000;
  std::string seen;
  {
    captured_output out;
    progress_show();
    for (std::uint64_t now = 1000; now <= 3000; now += 500) {
      fake::terminal().now_ms = now;
      for (int i = 0; i < 64; ++i) progress_entry();
    }
    con_flush();
    seen = out.take();
  }
  const bool shown = progress_on;
  progress_on = false;
  fake::reset_terminal();
  EXPECT_FALSE(shown);
  EXPECT_EQ(seen, "");
}

}  // namespace
