// Console output in DOS text mode, seen on the real descriptors.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/refusing_heap.h"

namespace {

// Points a descriptor at a temporary file while the test writes, then reads it back.
class captured_fd {
 public:
  explicit captured_fd(int fd) : fd_(fd) {
    file_ = std::tmpfile();
    fflush(nullptr);
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  std::string finish() {
    dup2(saved_, fd_);
    close(saved_);
    std::string text;
    std::rewind(file_);
    int c;
    while ((c = std::fgetc(file_)) != EOF) text += static_cast<char>(c);
    std::fclose(file_);
    return text;
  }

 private:
  int fd_;
  int saved_;
  std::FILE* file_;
};

TEST(Console, StandardOutputGetsCrLfAndWaitsForAFlush) {
  captured_fd out(1);
  con_printf("%s: %s\n", "FOO", "No such file or directory");
  con_printf("a\nb");
  con_printf("\n");
  con_flush();
  EXPECT_EQ(out.finish(), "FOO: No such file or directory\r\na\r\nb\r\n");
}

TEST(Console, LongOutputIsWholeAndInOrder) {
  captured_fd out(1);
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    con_printf("line %d\n", i);
    expected += "line " + std::to_string(i) + "\r\n";
  }
  const std::string wide(5000, 'w');
  con_printf("%s\n", wide.c_str());
  expected += wide + "\r\n";
  con_flush();
  EXPECT_EQ(out.finish(), expected);
}

TEST(Console, LongTextsKeepWhatComesAroundThem) {
  // Texts longer than a line buffer, in each shape of format the program
  // prints them with: the text, and whatever its format puts before and after.
  const std::string path = std::string(3000, 'p') + "\\" + std::string(3000, 'q');
  struct row {
    const char* format;
    std::string expected;
  };
  const row rows[] = {
      {"%s: ", path + ": "},
      {"%s\n", path + "\r\n"},
      {"kavrin: %s\n", "kavrin: " + path + "\r\n"},
      {"%s: %s\n", path + ": " + path + "\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.format);
    captured_fd out(1);
    con_printf(r.format, path.c_str(), path.c_str());
    con_flush();
    EXPECT_EQ(out.finish(), r.expected);
  }
}

TEST(Console, HandleTwoAndStandardErrorGetCrLfAtOnce) {
  captured_fd err(2);
  const char diagnostic[] = "kavrin: illegal option -- x\n";
  con_write(2, diagnostic, sizeof diagnostic - 1);
  con_eprintf("usage: %s\n", "kavrin");
  con_write(2, "\n\n", 2);
  EXPECT_EQ(err.finish(), "kavrin: illegal option -- x\r\nusage: kavrin\r\n\r\n\r\n");
}

// A newline becomes two bytes: wherever its CR LF falls against the end of
// a block (the 64 KiB buffer of standard output, the 4 KiB chunks of direct
// writes), both bytes arrive, once, in order, and nothing past the block is
// written. Lines of every length around the block's end, each after an empty
// buffer.
TEST(Console, CrLfAtTheEndOfABlockArrivesWhole) {
  struct sink {
    const char* what;
    std::size_t block;
    int fd;
    void (*write)(const std::string&);
  };
  const sink sinks[] = {
      {"buffered standard output", std::size_t{64} << 10, 1,
       [](const std::string& t) { con_printf("%s", t.c_str()); }},
      {"standard output written at once", 4096, 1, [](const std::string& t) { con_write(1, t.data(), t.size()); }},
      {"handle 2", 4096, 2, [](const std::string& t) { con_write(2, t.data(), t.size()); }},
  };
  for (const sink& s : sinks) {
    for (std::size_t length = s.block - 4; length <= s.block + 2; ++length) {
      SCOPED_TRACE(std::string(s.what) + ", a line of " + std::to_string(length) + " bytes");
      const std::string line(length, 'x');
      con_flush();
      captured_fd out(s.fd);
      s.write(line + "\n");
      s.write("next\n\n");
      con_flush();
      const std::string text = out.finish();
      EXPECT_EQ(text, line + "\r\nnext\r\n\r\n");
    }
  }
}

// ------------------------------------------------------------ names shown

// Each byte, in a part the user typed and in a name read from a directory.
// The typed part ends after "T\": the path is "T" b "\" "E" b "X".
TEST(Console, PathShowsControlBytesOfNamesReadAsQuestionMarks) {
  struct row {
    unsigned char byte;
    char typed_shows;  // 0: the byte itself
    char read_shows;
  };
  std::vector<row> rows = {
      {'\t', 0, '?'},  {'\r', 0, '?'},  {'\n', '?', '?'}, {0x1b, '?', '?'}, {0x7f, 0, '?'},
      {0x80, 0, 0},    {0xff, 0, 0},    {' ', 0, 0},      {'a', 0, 0},      {'?', 0, 0},
      {'%', 0, 0},     {0x7e, 0, 0},
  };
  for (unsigned char b = 0x01; b < 0x20; ++b) rows.push_back({b, b == '\n' || b == 0x1b ? '?' : '\0', '?'});
  for (const row& r : rows) {
    SCOPED_TRACE("byte " + std::to_string(r.byte));
    const std::string b(1, static_cast<char>(r.byte));
    const std::string path = "T" + b + "\\E" + b + "X";
    const std::string typed = r.typed_shows ? std::string(1, r.typed_shows) : b;
    const std::string read = r.read_shows ? std::string(1, r.read_shows) : b;
    captured_fd out(1);
    con_print_path(path.c_str(), 3);
    con_printf("\n");
    con_flush();
    EXPECT_EQ(out.finish(), "T" + typed + "\\E" + read + "X\r\n");
  }
}

TEST(Console, PathReadFromAtEitherEnd) {
  const std::string path = "A\tB\\c\x1b[2J\td\x7f";
  struct row {
    std::size_t read_from;
    const char* shown;
  };
  const row rows[] = {
      {0, "A?B\\c?[2J?d?"},
      {4, "A\tB\\c?[2J?d?"},
      {path.size(), "A\tB\\c?[2J\td\x7f"},
      {path.size() + 1, "A\tB\\c?[2J\td\x7f"},
      {static_cast<std::size_t>(-1), "A\tB\\c?[2J\td\x7f"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("read from " + std::to_string(r.read_from));
    captured_fd out(1);
    con_print_path(path.c_str(), r.read_from);
    con_flush();
    EXPECT_EQ(out.finish(), r.shown);
  }
}

// Paths are buffered with the rest of standard output, in order, whole across
// the end of the buffer, with no allocation (a run out of memory still shows them).
TEST(Console, PathsAreBufferedInOrderWithoutAllocating) {
  const std::string name = std::string(700, 'n') + "\n" + std::string(300, 'm') + "\x1b";
  const std::string path = "D\\" + name;
  std::string expected;
  con_flush();
  captured_fd out(1);
  refusing_heap::arm(0);
  for (int i = 0; i < 200; ++i) {
    con_printf("%d ", i);
    con_print_path(path.c_str(), 2);
    con_printf("\n");
  }
  EXPECT_FALSE(refusing_heap::disarm());
  for (int i = 0; i < 200; ++i)
    expected += std::to_string(i) + " D\\" + std::string(700, 'n') + "?" + std::string(300, 'm') + "?\r\n";
  con_flush();
  EXPECT_EQ(out.finish(), expected);
}

// A path costs no write of its own: nothing reaches the file before a flush
// (a line's newline flushes only on a terminal).
TEST(Console, PathsWaitForAFlush) {
  con_flush();
  captured_fd out(1);
  for (int i = 0; i < 100; ++i) con_print_path("D\\E\x01 ", 2);
  struct stat st {};
  ASSERT_EQ(fstat(1, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  con_flush();
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "D\\E? ";
  EXPECT_EQ(out.finish(), expected);
}

}  // namespace
