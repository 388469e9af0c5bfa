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

std::string write_temp(const std::string& bytes) {
  const char* tmp = getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavrin-text-XXXXXX";
  int fd = mkstemp(name.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return name;
}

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

TEST(TextInput, LinesInTextMode) {
  struct row {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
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
    EXPECT_EQ(read_lines(r.bytes, 1024), r.lines);
  }
}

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
  bytes += "\r\nz\n";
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
  EXPECT_EQ(error_code, 13);
}

}  // namespace
