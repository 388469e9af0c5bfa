// Tests of the word splitter: white space, the last slot taking the rest of
// the line, the private copy, and how its buffer grows.
#include "cmd/words.h"

#include <gtest/gtest.h>
#include <malloc.h>
#ifdef _WIN32
#define malloc_usable_size _msize  // the Windows C library's name for it
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake/fake_files.h"

namespace {

std::vector<std::string> split(const std::string& line, int max) {
  std::vector<char*> table(static_cast<std::size_t>(max), nullptr);
  int n = split_words(line.c_str(), table.data(), max);
  EXPECT_GE(n, 0);
  EXPECT_LE(n, max);
  return std::vector<std::string>(table.begin(), table.begin() + (n < 0 ? 0 : n));
}

struct split_case {
  std::string line;
  int max;
  std::vector<std::string> words;
};

TEST(WordsTest, SplitsAtWhiteSpace) {
  const split_case cases[] = {
      {"a b\n", 128, {"a", "b"}},
      {"  a\t\tb  c \r\n", 128, {"a", "b", "c"}},
      {"", 128, {}},
      {"\n", 128, {}},
      {" \t\v\f\r\n", 128, {}},
      {"last", 128, {"last"}},
      {"OLD\\SUB a/b\n", 128, {"OLD\\SUB", "a/b"}},
      {"# old\n", 128, {"#", "old"}},
      // Only tab to carriage return and space separate; every other byte is a word's.
      {"caf\xE9 \xA0x\x1Cy\n", 128, {"caf\xE9", "\xA0x\x1Cy"}},
      // When the slots run out, the last word takes the rest of the line,
      // inner white space kept and only trailing white space cut.
      {"a b c d\n", 2, {"a", "b c d"}},
      {"a b   \n", 1, {"a b"}},
      {"  lead  and  more \r\n", 1, {"lead  and  more"}},
      {"a  b\t c\n", 2, {"a", "b\t c"}},
      {"a b c  \n", 3, {"a", "b", "c"}},
      {"a b\n", 3, {"a", "b"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE("line [" + row.line + "] max " + std::to_string(row.max));
    EXPECT_EQ(split(row.line, row.max), row.words);
  }
}

TEST(WordsTest, LineWithMoreWordsThanSlotsEndsInOneWordHoldingTheRest) {
  std::string line;
  for (int i = 0; i < 130; ++i) line += "w" + std::to_string(i) + (i % 2 ? "\t" : " ");
  line += "\r\n";
  std::vector<std::string> words = split(line, 128);
  ASSERT_EQ(words.size(), 128u);
  for (int i = 0; i < 127; ++i) EXPECT_EQ(words[i], "w" + std::to_string(i));
  EXPECT_EQ(words[127], "w127\tw128 w129");
}

TEST(WordsTest, WordsSurviveTheCallerReusingItsLine) {
  char line[64] = "ONE two\n";
  char* table[8];
  ASSERT_EQ(split_words(line, table, 8), 2);
  EXPECT_STREQ(line, "ONE two\n");
  std::memset(line, 'x', sizeof line - 1);
  EXPECT_STREQ(table[0], "ONE");
  EXPECT_STREQ(table[1], "two");
}

// A line of exactly length bytes: two words, a space between, a newline.
std::string two_word_line(std::size_t length) {
  std::size_t first = (length - 2) / 2;
  return std::string(first, 'a') + " " + std::string(length - 2 - first, 'b') + "\n";
}

TEST(WordsTest, BufferGrowsBeforeALineThatWouldNotFit) {
  // The buffer lives for the whole process, so this runs in a freshly started
  // copy of the program, where it does not exist yet. The block starts one
  // byte before the first word and needs the line's length plus two bytes;
  // each line below needs one byte more than the block held before it
  // (a sanitizer build shows a missing growth as an overflow).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char* table[128];
        int failures = 0;
        auto check = [&](std::size_t length) {
          std::string line = two_word_line(length);
          int n = split_words(line.c_str(), table, 128);
          std::size_t first = (length - 2) / 2;
          if (n != 2 || std::string(table[0]) != std::string(first, 'a') ||
              std::string(table[1]) != std::string(length - 2 - first, 'b') ||
              malloc_usable_size(table[0] - 1) < length + 2) {
            std::fprintf(stderr, "line of %zu bytes: %d words\n", length, n);
            ++failures;
          }
        };
        if (split_words("X\n", table, 128) != 1) ++failures;
        check(18);  // two 8-letter words and a newline
        check(33);
        check(20);
        check(48);
        check(100000);
        check(100015);
        std::fflush(stderr);
        std::_Exit(failures ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A growth that fails leaves the old block behind, as it must, so this runs in
// a child that ends before any leak check.
TEST(WordsTest, FailedGrowthYieldsNoWordsUntilALongerLineAllocatesAfresh) {
  EXPECT_EXIT(
      {
        char* table[4];
        int failures = 0;
        auto expect = [&](bool ok, const char* what) {
          if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
          }
        };
        // Longer than any line the other tests split, so the block must grow.
        std::string longer(300000, 'x');
        std::string longest = "a " + std::string(300100, 'k');
        expect(split_words("X\n", table, 4) == 1, "a first line");
        fake::heap_fail_after(0);
        expect(split_words(longer.c_str(), table, 4) == 0, "a refused growth yields no words");
        expect(split_words("short line\n", table, 4) == 0, "without a block, no words");
        fake::heap_unwatch();
        expect(split_words(longer.c_str(), table, 4) == 0, "no larger capacity: no new try");
        fake::heap_watch();
        expect(split_words(longest.c_str(), table, 4) == 2, "a longer line allocates afresh");
        expect(fake::heap_calls() == 1, "one allocation for it");
        fake::heap_unwatch();
        expect(std::strcmp(table[0], "a") == 0 && std::strlen(table[1]) == 300100, "its words");
        expect(split_words("short line\n", table, 4) == 2, "the new block serves later lines");
        std::fflush(stderr);
        std::_Exit(failures ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
