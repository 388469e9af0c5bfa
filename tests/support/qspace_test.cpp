// Tests of the scratch space: where pieces land in the ring, how the block
// grows, the copies, and the end of the run when memory runs out.
#include "support/qspace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake/fake_console.h"

// Huge requests must fail as a null result, not as a sanitizer report.
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(UNDER_ADDRESS_SANITIZER)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using ::testing::ExitedWithCode;

bool child_failed = false;

// Checks inside a child process: a failure is written to standard error,
// which the parent shows, and makes the child exit with status 1.
#define CHILD_CHECK(cond)                                                      \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      child_failed = true;                                                     \
    }                                                                          \
  } while (0)

// The block belongs to the whole process and is never released, so each case
// runs in a freshly started copy of this program, where no block exists yet.
template <class Body>
void in_fresh_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(stderr);
        std::_Exit(child_failed ? 1 : 0);
      },
      ExitedWithCode(0), "");
}

// Runs body, which must end the run, and exits with the status the run asked
// for, or with 100 when the run printed anything but the out-of-memory line
// on standard output (shown on standard error for the parent).
template <class Body>
void expect_out_of_memory_end(Body body) {
  try {
    fake::reset_console();
    body();
  } catch (const fake::exit_called& e) {
    if (fake::out() != "qspace: out of memory.\n") {
      std::fprintf(stderr, "standard output: [%s]\n", fake::out().c_str());
      std::_Exit(100);
    }
    std::_Exit(e.status);
  }
  std::_Exit(101);  // the run went on
}

TEST(QspaceTest, FirstBlockIsFourKilobytesUsedAsARing) {
  in_fresh_process([] {
    char* start = qspace(10);
    CHILD_CHECK(qspace(10) == start + 10);
    CHILD_CHECK(qspace(4070) == start + 20);  // leaves 6 bytes before the end
    // A piece that would end exactly at the end starts a new cycle.
    CHILD_CHECK(qspace(6) == start);
    CHILD_CHECK(qspace(3) == start + 6);
  });
  in_fresh_process([] {
    char* start = qspace(10);
    qspace(10);
    qspace(4070);
    // One byte less still fits behind the others.
    CHILD_CHECK(qspace(5) == start + 4090);
    CHILD_CHECK(qspace(1) == start);
  });
}

TEST(QspaceTest, PieceFillingTheWholeBlockIsFollowedByANewCycle) {
  in_fresh_process([] {
    char* start = qspace(4096);
    std::memset(start, 'x', 4096);
    CHILD_CHECK(qspace(4096) == start);
    CHILD_CHECK(qspace(1) == start);
    CHILD_CHECK(qspace(7) == start + 1);
  });
}

TEST(QspaceTest, LargeFirstRequestGetsABlockOfExactlyThatSize) {
  in_fresh_process([] {
    char* start = qspace(5000);
    std::memset(start, 'x', 5000);
    // In a larger block the next piece would follow the first one.
    CHILD_CHECK(qspace(1) == start);
  });
}

TEST(QspaceTest, RequestLargerThanTheBlockResizesItToExactlyThatSize) {
  in_fresh_process([] {
    qspace(100);
    char* grown = qspace(10000);
    std::memset(grown, 'x', 10000);
    CHILD_CHECK(qspace(1) == grown);
    CHILD_CHECK(qspace(9998) == grown + 1);
    CHILD_CHECK(qspace(1) == grown);  // would have ended exactly at the end
  });
}

TEST(QspaceTest, CopyTakesTheStringAndItsNul) {
  in_fresh_process([] {
    char* copy = qspace_copy("ABC");
    CHILD_CHECK(std::strcmp(copy, "ABC") == 0);
    CHILD_CHECK(qspace(1) == copy + 4);
  });
}

TEST(QspaceTest, CopyExtraLeavesRoomBehindTheCopy) {
  in_fresh_process([] {
    char* copy = qspace_copy_extra("ABC", 4);
    CHILD_CHECK(std::memcmp(copy, "ABC", 4) == 0);
    CHILD_CHECK(qspace(1) == copy + 8);
  });
  in_fresh_process([] {
    char* copy = qspace_copy_extra("ABC", 4);
    std::strcat(copy, "DEFG");  // the extra bytes hold the text appended, with its NUL
    CHILD_CHECK(std::strcmp(copy, "ABCDEFG") == 0);
  });
}

TEST(QspaceTest, CopiesLongerThanSixteenBitSizesStayIntact) {
  // A names-file name may be longer than 32,767 bytes; a 16-bit signed size
  // would turn negative and overrun the block.
  for (std::size_t length : {32767u, 32768u, 40000u, 70000u, 65536u}) {
    SCOPED_TRACE(length);
    std::string name(length, 'n');
    name[0] = 'A';
    name[length - 1] = 'Z';
    char* copy = qspace_copy(name.c_str());
    EXPECT_EQ(std::string(copy), name);
  }
}

TEST(QspaceTest, NoMemoryForTheFirstBlockEndsTheRunWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(expect_out_of_memory_end([] { qspace(SIZE_MAX / 2); }), ExitedWithCode(1), "");
}

TEST(QspaceTest, NoMemoryToGrowTheBlockEndsTheRunWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(expect_out_of_memory_end([] {
                qspace_copy("names.txt");
                qspace(SIZE_MAX / 2);
              }),
              ExitedWithCode(1), "");
}

}  // namespace
