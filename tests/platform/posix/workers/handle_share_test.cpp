// The workers' share of handles: never more than the share at once, each
// place back as its handle closes.
#include "platform/posix/workers/handle_share.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/host_files.h"

namespace {

// Exercises the limit on handles the workers may hold, first with too few handles for any share,
// then with a share filled, partly released and emptied. The limit is state shared by the whole
// process, so each test sets its own and the teardown restores it.
class HandleShareTest : public ::testing::Test {
 protected:
  void TearDown() override { files_startup(); }  // the share as the services set it
};

TEST_F(HandleShareTest, NoShareUnderAFewHundredHandles) {
  EXPECT_EQ(workers_handle_share(0), 0u);
  EXPECT_EQ(workers_handle_share(63), 0u);
  EXPECT_EQ(handle_share_free(), 0u);
  EXPECT_EQ(workers_share_handle(0), nullptr);
}

TEST_F(HandleShareTest, HandlesAreSharedUpToTheShareAndComeBackAsTheyClose) {
  const std::size_t share = workers_handle_share(1024);
  ASSERT_GT(share, 1u);
  ASSERT_LE(share, 160u);
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::vector<std::shared_ptr<shared_handle>> held;
  // A null result marks the share as used up; the size check inside stops the loop if the limit is
  // not kept.
  while (auto h = workers_share_handle(dir)) {
    ASSERT_GE(fcntl(h->fd, F_GETFD), 0);
    ASSERT_NE(h->fd, dir);
    held.push_back(std::move(h));
    ASSERT_LE(held.size(), share);
  }
  EXPECT_EQ(held.size(), share);
  EXPECT_EQ(handle_share_free(), 0u);
  EXPECT_FALSE(handle_share_take());
  // The number is copied first, since dropping the last holder destroys the object that carries
  // it.
  const int last = held.back()->fd;
  held.pop_back();
  EXPECT_LT(fcntl(last, F_GETFD), 0) << "closed with its last holder";
  EXPECT_EQ(handle_share_free(), 1u);
  // A place taken without a descriptor counts against the same share, so the next request gets
  // null until it is given back.
  ASSERT_TRUE(handle_share_take());
  EXPECT_EQ(workers_share_handle(dir), nullptr);
  handle_share_give_back();
  held.clear();
  EXPECT_EQ(handle_share_free(), share);
  close(dir);
}

}  // namespace
