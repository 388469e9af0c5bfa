// Tests of the error report: the line printed for a name and an error code.
#include "support/report_error.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>

#include "fake/fake_console.h"
#include "fake/fake_files.h"
#include "platform/error_code.h"

namespace {

class ReportErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_console();
    fake::reset_files();
  }
};

struct report_case {
  const char* name;  // nullptr for none
  int code;
  const char* line;
};

TEST_F(ReportErrorTest, LineForNameAndCode) {
  const report_case cases[] = {
      {"FOO", 2, "FOO: No such file or directory\n"},
      {"FOO", 13, "FOO: Permission denied\n"},
      {"FOO", 12, "FOO: Not enough core\n"},
      {"FOO", 0, "FOO: Error 0\n"},
      {"FOO", 36, "FOO: Resource deadlock would occur\n"},
      {"FOO", 37, "FOO: Unknown error\n"},
      {"FOO", 38, "FOO: unknown error 38\n"},
      {"FOO", -1, "FOO: unknown error -1\n"},
      {"FOO", -2147483647 - 1, "FOO: unknown error -2147483648\n"},
      // Codes without a text of their own leave nothing after the name.
      {"FOO", 5, "FOO: \n"},
      {"FOO", 1, "FOO: \n"},
      {"FOO", 35, "FOO: \n"},
      {"", 2, "No such file or directory\n"},
      {nullptr, 2, "No such file or directory\n"},
      {nullptr, 38, "unknown error 38\n"},
      {"", 5, "\n"},
      // The name is printed as given, never taken for a format.
      {"A%sB\\C", 13, "A%sB\\C: Permission denied\n"},
  };
  for (const report_case& c : cases) {
    SCOPED_TRACE(std::string(c.name == nullptr ? "(none)" : c.name) + " code " +
                 std::to_string(c.code));
    fake::reset_console();
    error_code = c.code;
    report_error(c.name);
    EXPECT_EQ(fake::out(), c.line);
    EXPECT_EQ(fake::err(), "");
  }
}

TEST_F(ReportErrorTest, EveryCodeOfTheTablePrintsItsText) {
  // Each code from 0 to 37, as the line a user sees; codes without a text of
  // their own print nothing after the name.
  const char* const texts[] = {
      "Error 0", "", "No such file or directory", "", "", "", "", "Arg list too long",
      "Exec format error", "Bad file number", "", "", "Not enough core", "Permission denied",
      "", "", "", "File exists", "Cross-device link", "", "", "", "Invalid argument", "",
      "Too many open files", "", "", "", "No space left on device", "", "", "", "",
      "Math argument", "Result too large", "", "Resource deadlock would occur", "Unknown error",
  };
  ASSERT_EQ(std::size(texts), 38u);
  for (int code = 0; code < 38; ++code) {
    SCOPED_TRACE("code " + std::to_string(code));
    fake::reset_console();
    error_code = code;
    report_error("P");
    EXPECT_EQ(fake::out(), std::string("P: ") + texts[code] + "\n");
  }
}

// A name the user typed (report_error) keeps its tabs and CRs; in a path
// whose tail was read from a directory (report_error_path) that tail shows
// every control byte as '?'. A newline or ESC is '?' anywhere: no report can
// be split into two lines or drive a terminal.
TEST_F(ReportErrorTest, ControlBytesOfTheNameAsTypedOrAsRead) {
  struct row {
    const char* name;
    std::size_t read_from;  // typed_only: through report_error
    const char* line;
  };
  constexpr std::size_t typed_only = ~std::size_t{0} - 1;
  const row rows[] = {
      {"L\tI\rST\x7f\x80", typed_only, "L\tI\rST\x7f\x80: Permission denied\n"},
      {"x\nDATA: Permission denied", typed_only, "x?DATA: Permission denied: Permission denied\n"},
      {"E\x1b[2J", typed_only, "E?[2J: Permission denied\n"},
      {"O\tP\\x\nDATA\t\r\x1b\x7f\x01\x1f \x80\xff", 4,
       "O\tP\\x?DATA?????? \x80\xff: Permission denied\n"},
      {"O\tP\\a\nB", 0, "O?P\\a?B: Permission denied\n"},
      {"O\tP\\a\nB", 100, "O\tP\\a?B: Permission denied\n"},
      {"A%sB\\C\x01", 5, "A%sB\\C?: Permission denied\n"},
      {"", 0, "Permission denied\n"},
      {nullptr, 0, "Permission denied\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.name == nullptr ? "(none)" : r.name) + " read from " + std::to_string(r.read_from));
    fake::reset_console();
    error_code = 13;
    if (r.read_from == typed_only) report_error(r.name);
    else report_error_path(r.name, r.read_from);
    EXPECT_EQ(fake::out(), r.line);
    EXPECT_EQ(fake::err(), "");
  }
}

TEST_F(ReportErrorTest, LeavesErrorCodeAlone) {
  // A later report for another path must show the same reason.
  error_code = 13;
  report_error("A");
  report_error("B");
  EXPECT_EQ(fake::out(), "A: Permission denied\nB: Permission denied\n");
  EXPECT_EQ(error_code, 13);
}

}  // namespace
