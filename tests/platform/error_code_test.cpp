// The DOS code a host failure becomes: what the error report will print.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "platform/error_code.h"
#include "platform/host_errors.h"

namespace {

struct errno_row {
  int host_errno;
  const char* name;
  int code;
};

// Every errno with a DOS code of its own; EEXIST is left to the next tests.
const errno_row rows[] = {
    {ENOENT, "ENOENT", 2},     {ENOTDIR, "ENOTDIR", 2},   {ENAMETOOLONG, "ENAMETOOLONG", 2},
    {ELOOP, "ELOOP", 2},       {EACCES, "EACCES", 13},    {EPERM, "EPERM", 13},
    {EROFS, "EROFS", 13},      {ENOTEMPTY, "ENOTEMPTY", 13}, {EBUSY, "EBUSY", 13},
    {ETXTBSY, "ETXTBSY", 13},  {EISDIR, "EISDIR", 13},    {EXDEV, "EXDEV", 18},
    {EINVAL, "EINVAL", 22},    {EMFILE, "EMFILE", 24},    {ENFILE, "ENFILE", 24},
    {ENOSPC, "ENOSPC", 28},    {EDQUOT, "EDQUOT", 28},    {ENOMEM, "ENOMEM", 12},
    {EBADF, "EBADF", 9},       {E2BIG, "E2BIG", 7},       {ENOEXEC, "ENOEXEC", 8},
    {EDOM, "EDOM", 33},        {ERANGE, "ERANGE", 34},    {EDEADLK, "EDEADLK", 36},
};

TEST(ErrorCodeTest, EachHostErrnoGivesItsCodeWhateverTheCall) {
  for (const errno_row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(code_from_errno(r.host_errno, host_call::other), r.code);
    EXPECT_EQ(code_from_errno(r.host_errno, host_call::remove_directory), r.code);
  }
}

TEST(ErrorCodeTest, ExistsIsAccessDeniedOnlyForADirectoryRemoval) {
  // rmdir of a directory that is not empty may say EEXIST.
  EXPECT_EQ(code_from_errno(EEXIST, host_call::remove_directory), 13);
  EXPECT_EQ(code_from_errno(EEXIST, host_call::other), 17);
}

TEST(ErrorCodeTest, EveryOtherErrnoIsUnknown) {
  std::set<int> named = {EEXIST};
  for (const errno_row& r : rows) named.insert(r.host_errno);
  EXPECT_EQ(code_from_errno(EIO), -1);
  EXPECT_EQ(code_from_errno(0), -1);
  EXPECT_EQ(code_from_errno(-5), -1);
  // Linux numbers its errno values below 134; a margin above that.
  for (int e = 1; e < 256; ++e) {
    if (named.count(e)) continue;
    SCOPED_TRACE("errno " + std::to_string(e));
    EXPECT_EQ(code_from_errno(e, host_call::other), -1);
    EXPECT_EQ(code_from_errno(e, host_call::remove_directory), -1);
  }
}

TEST(ErrorCodeTest, FailingLeavesTheCodeOfErrnoAsItIsNow) {
  struct {
    int host_errno;
    host_call call;
    int code;
  } const cases[] = {
      {ELOOP, host_call::other, 2},
      {EEXIST, host_call::other, 17},
      {EEXIST, host_call::remove_directory, 13},
      {EIO, host_call::other, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_errno);
    error_code = 99;
    errno = c.host_errno;
    EXPECT_EQ(fail_with_errno(c.call), -1);
    EXPECT_EQ(error_code, c.code);
  }
  error_code = 0;
  EXPECT_EQ(fail_with_code(24), -1);
  EXPECT_EQ(error_code, 24);
}

}  // namespace
