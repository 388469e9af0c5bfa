// Reading names files in DOS text mode.
#include "platform/text_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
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

// The lines text_getline gives until it returns something else, which
// *last gets (with the error code it left in *code, when last is -1).
std::vector<std::string> whole_lines_of(text_stream* s, int* last, int* code) {
  std::vector<std::string> lines;
  char* line = nullptr;
  std::size_t capacity = 0;
  error_code = 0;
  while (s && (*last = text_getline(&line, &capacity, s)) == 1) lines.emplace_back(line);
  *code = error_code;
  std::free(line);
  return lines;
}

// The same through text_getline, each line whole.
std::vector<std::string> read_whole_lines(const std::string& bytes) {
  std::string name = write_temp(bytes);
  text_stream* s = text_open(name.c_str());
  EXPECT_NE(s, nullptr);
  int got = -2, code = 0;
  const std::vector<std::string> lines = whole_lines_of(s, &got, &code);
  EXPECT_EQ(got, 0);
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

// Lines of every length around the sizes the line buffer grows to (256,
// then 512 bytes, the NUL included): a line that fills it exactly still gets
// its NUL inside it. Only a sanitizer build sees a byte written past the block.
TEST(TextInput, LinesThatFillTheGrowingBufferExactly) {
  for (const std::size_t fill : {256u, 512u}) {
    for (std::size_t length = fill - 2; length <= fill + 2; ++length) {
      SCOPED_TRACE(std::to_string(length) + " bytes with the newline");
      const std::string line = std::string(length - 1, 'n') + "\n";
      EXPECT_EQ(read_whole_lines(line + "next\n"), (std::vector<std::string>{line, "next\n"}));
      const std::string last(length, 'l');  // the last line, without a newline
      EXPECT_EQ(read_whole_lines(last), std::vector<std::string>{last});
    }
  }
}

// A NUL byte cannot be in a line: the line that holds it is refused with
// code 22, the lines before it are read, and nothing after it ever is.
TEST(TextInput, LineHoldingANulIsRefused) {
  using namespace std::string_literals;
  struct row {
    const char* what;
    std::string bytes;
    std::vector<std::string> before;  // the lines read before the refusal
  };
  const row rows[] = {
      {"inside a line", "a\nb\0c\nd\n"s, {"a\n"}},
      {"at the start", "\0a\nb\n"s, {}},
      {"ending a line", "a\0\nb\n"s, {}},
      {"in a last line without newline", "a\nb\0"s, {"a\n"}},
      {"after the byte-order mark", "\xEF\xBB\xBF\0a\n"s, {}},
      {"in a long line, past the first read", "a\n"s + std::string(70000, 'x') + "\0y\nz\n"s, {"a\n"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = write_temp(r.bytes);
    text_stream* s = text_open(name.c_str());
    ASSERT_NE(s, nullptr);
    int got = 0, code = 0;
    EXPECT_EQ(whole_lines_of(s, &got, &code), r.before);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(code, 22);
    // And at every call after it: the rest of the input is never taken.
    char* line = nullptr;
    std::size_t capacity = 0;
    error_code = 0;
    EXPECT_EQ(text_getline(&line, &capacity, s), -1);
    EXPECT_EQ(error_code, 22);
    std::free(line);
    text_close(s);

    // The fixed-size reader refuses it too, after the same lines.
    s = text_open(name.c_str());
    ASSERT_NE(s, nullptr);
    std::vector<std::string> pieces;
    char buffer[128 * 1024];
    error_code = 0;
    while (text_gets(buffer, sizeof buffer, s)) pieces.emplace_back(buffer);
    EXPECT_EQ(pieces, r.before);
    EXPECT_EQ(error_code, 22);
    text_close(s);
    unlink(name.c_str());
  }
  // A NUL after the 0x1A that ends the text is no part of it.
  EXPECT_EQ(read_whole_lines("a\n\x1A\0b\n"s), std::vector<std::string>{"a\n"});
}

// A read that fails is no end of input: the lines before it are read, the
// piece of a line read before it is not returned, and the failure's code is
// left. Reading /proc/self/mem past the end of a mapping fails with EIO
// (code -1); the first read here gives the mapped page, the next one fails.
TEST(TextInput, FailedReadIsAFailureNotAnEnd) {
  const long page = sysconf(_SC_PAGESIZE);
  char* mapped = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  ASSERT_EQ(munmap(mapped + page, page), 0);
  std::string content;
  while (content.size() + 2 <= static_cast<std::size_t>(page) - 3) content += "x\n";
  content.resize(static_cast<std::size_t>(page), 'y');  // a line the failure cuts
  std::copy(content.begin(), content.end(), mapped);

  // Standard input is the only stream that starts where its descriptor is.
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mem, 0);
  ASSERT_EQ(lseek(mem, reinterpret_cast<off_t>(mapped), SEEK_SET), reinterpret_cast<off_t>(mapped));
  const int saved = dup(0);
  ASSERT_EQ(dup2(mem, 0), 0);
  int got = 0, code = 0;
  const std::vector<std::string> lines = whole_lines_of(text_stdin(), &got, &code);
  dup2(saved, 0);
  close(saved);
  close(mem);
  munmap(mapped, page);
  EXPECT_EQ(lines.size(), content.find('y') / 2);
  EXPECT_EQ(lines.empty() ? "" : lines.back(), "x\n");
  EXPECT_EQ(got, -1);
  EXPECT_EQ(code, -1);

  // Opened by its name, the first read already fails (the page at address 0 is never mapped).
  text_stream* s = text_open("/proc/self/mem");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(whole_lines_of(s, &got, &code), std::vector<std::string>{});
  EXPECT_EQ(got, -1);
  EXPECT_EQ(code, -1);
  text_close(s);
}

// Input that comes in pieces, each written once the reader has taken the one
// before it, so that every read gets exactly one: a byte-order mark split
// across reads is still found, and a start that only looks like one is kept.
TEST(TextInput, ByteOrderMarkSplitAcrossReads) {
  struct row {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const row rows[] = {
      {"a byte a read", {"\xEF", "\xBB", "\xBF", "a\n"}, {"a\n"}},
      {"the last byte with the first line", {"\xEF\xBB", "\xBF" "a\nb\n"}, {"a\n", "b\n"}},
      {"two bytes of it, then a name", {"\xEF", "\xBB", "x\n"}, {"\xEF\xBBx\n"}},
      {"one byte of it, then the end", {"\xEF"}, {"\xEF"}},
      {"a name shorter than it", {"a", "\nb\n"}, {"a\n", "b\n"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // Opened by name as a names file is, so that the stream is a fresh one.
    text_stream* s = text_open(("/proc/self/fd/" + std::to_string(ends[0])).c_str());
    ASSERT_NE(s, nullptr);
    std::thread writer([&] {
      for (const auto& piece : r.pieces) {
        // Until the reader has taken what is in the pipe (bounded, should it never).
        int unread = 0;
        for (int i = 0; i < 10000 && ioctl(ends[1], FIONREAD, &unread) == 0 && unread > 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (write(ends[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
      }
      close(ends[1]);
    });
    int got = -2, code = 0;
    EXPECT_EQ(whole_lines_of(s, &got, &code), r.lines);
    EXPECT_EQ(got, 0);
    writer.join();
    text_close(s);
    close(ends[0]);
  }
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
