// Reading names files in DOS text mode.
#include "platform/text_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/error_code.h"

namespace {

// The bytes go in as given, with their full length, so a 0x1A does not cut the file short. The
// caller must unlink the name it gets back.
std::string write_temp(const std::string& bytes) {
  const char* tmp = getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavrin-text-XXXXXX";
  // mkstemp writes over the six X's in place, so from here on name holds the real path.
  int fd = mkstemp(name.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return name;
}

// Each piece holds at most size - 1 characters, with its newline if it reached one, so a line
// longer than that gives several entries.
std::vector<std::string> read_lines(const std::string& bytes, std::size_t size) {
  std::string name = write_temp(bytes);
  text_stream* s = text_open(name.c_str());
  EXPECT_NE(s, nullptr);
  std::vector<std::string> lines;
  std::vector<char> buffer(size);
  while (s && text_gets(buffer.data(), size, s)) lines.emplace_back(buffer.data());
  text_close(s);
  unlink(name.c_str());
  return lines;
}

// The same through text_getline, each line whole.
std::vector<std::string> read_whole_lines(const std::string& bytes) {
  std::string name = write_temp(bytes);
  text_stream* s = text_open(name.c_str());
  EXPECT_NE(s, nullptr);
  std::vector<std::string> lines;
  // text_getline gets a null pointer and no capacity to start with and keeps the buffer in these
  // two between calls. Each line is therefore copied into lines before the next call, and the
  // buffer is freed once, after the loop.
  char* line = nullptr;
  std::size_t capacity = 0;
  int got = 0;
  while (s && (got = text_getline(&line, &capacity, s)) == 1) lines.emplace_back(line);
  // 1 means a line and 0 the end of the input; without this check a read failure would pass for a
  // shorter file.
  EXPECT_EQ(got, 0);
  std::free(line);
  text_close(s);
  unlink(name.c_str());
  return lines;
}

TEST(TextInput, LinesInTextMode) {
  struct row {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // Literals are split after a hex escape because the escape would take a following hex digit such
  // as "a" or "c" as its own.
  const row rows[] = {
      {"LF lines", "a b\nc\n", {"a b\n", "c\n"}},
      {"CR LF reads as newline", "a\r\nb\r\n", {"a\n", "b\n"}},
      {"a lone CR stays", "a\rb\n\r", {"a\rb\n", "\r"}},
      {"CR CR LF", "a\r\r\n", {"a\r\n"}},
      {"0x1A ends the input", "a\nb\x1A" "c\nd\n", {"a\n", "b"}},
      {"0x1A at once", "\x1A" "a\n", {}},
      {"last line without newline", "a\nlast", {"a\n", "last"}},
      {"empty file", "", {}},
      {"empty lines", "\n\r\n", {"\n", "\n"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // 1024 is more than any line here needs, so both readers must give the same whole lines.
    EXPECT_EQ(read_lines(r.bytes, 1024), r.lines);
    EXPECT_EQ(read_whole_lines(r.bytes), r.lines);
  }
}

// A UTF-8 byte-order mark is skipped at the very start of the input only;
// anywhere else, or cut short, its bytes belong to a name.
TEST(TextInput, ByteOrderMarkAtTheStartIsSkipped) {
  const std::string mark = "\xEF\xBB\xBF";
  struct row {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const row rows[] = {
      {"at the start", mark + "a\r\nb\n", {"a\n", "b\n"}},
      {"alone", mark, {}},
      {"twice", mark + mark + "a\n", {mark + "a\n"}},
      {"on a later line", "a\n" + mark + "b\n", {"a\n", mark + "b\n"}},
      {"after white space", " " + mark + "a\n", {" " + mark + "a\n"}},
      {"cut short", "\xEF\xBB" "a\n", {"\xEF\xBB" "a\n"}},
      {"one byte of it", "\xEF", {"\xEF"}},
      {"before a comment", mark + "# c\nd\n", {"# c\n", "d\n"}},
      {"before 0x1A", mark + "\x1A" "a\n", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(read_lines(r.bytes, 1024), r.lines);
    EXPECT_EQ(read_whole_lines(r.bytes), r.lines);
  }
}

// text_getline takes a line whole whatever its length, across many reads of
// the host's buffer, and the next line after it.
TEST(TextInput, WholeLineHoweverLong) {
  std::string longest;
  // The changing letters let a block out of place show, where a run of one letter would show only
  // a wrong length.
  for (int i = 0; i < 300000; ++i) longest += static_cast<char>('a' + i % 26);
  const auto lines = read_whole_lines("short\r\n" + longest + "\r\nafter");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "short\n");
  EXPECT_EQ(lines[1], longest + "\n");
  EXPECT_EQ(lines[2], "after");
}

// 2500 is 1023 + 1023 + 454, and the CR LF adds a single newline to the last piece.
TEST(TextInput, LongLinesComeInPiecesOfSizeLessOne) {
  std::string line(2500, 'x');
  auto lines = read_lines(line + "\r\n", 1024);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(1023, 'x'));
  EXPECT_EQ(lines[1], std::string(1023, 'x'));
  EXPECT_EQ(lines[2], std::string(454, 'x') + "\n");
}

TEST(TextInput, CrLfAcrossTheReadBuffer) {
  // The pair must still read as one newline when the host's read splits it.
  std::string bytes(64 * 1024 - 1, 'y');
  // After 65535 bytes the CR is the last byte of the first 64 KiB and the LF the first byte of the
  // next.
  bytes += "\r\nz\n";
  // The line needs 65535 characters, a newline and a terminator, so a 64 KiB buffer would split
  // it.
  auto lines = read_lines(bytes, 128 * 1024);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(64 * 1024 - 1, 'y') + "\n");
  EXPECT_EQ(lines[1], "z\n");
}

TEST(TextInput, OpenFailures) {
  error_code = 0;
  EXPECT_EQ(text_open("/tmp/kavrin-no-such-names-file"), nullptr);
  EXPECT_EQ(error_code, 2);
  EXPECT_EQ(text_open("C:\\LIST.TXT"), nullptr);
  EXPECT_EQ(error_code, 2);
  EXPECT_EQ(text_open("/tmp"), nullptr);  // a directory is not a names file
  // The directory exists, so its code differs from the 2 of a missing name.
  EXPECT_EQ(error_code, 13);
}

}  // namespace
