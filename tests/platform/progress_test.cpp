// The progress line's text: what a terminal is given to show.
#include "platform/progress.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace
