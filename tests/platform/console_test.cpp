// Console output in DOS text mode, seen on the real descriptors.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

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

}  // namespace
