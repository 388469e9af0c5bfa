// What kavrin asks the host once: asked at the first call, kept until the
// next reset, and the root's identity told by device, inode and type.
#include "platform/posix/host_facts.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/posix/in_child.h"
#include "platform/scratch_dir.h"


namespace {

class HostFactsTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    host_facts_forget();
    ScratchDirTest::SetUp();
  }
  void TearDown() override {
    host_facts_forget();
    ScratchDirTest::TearDown();
  }
};

TEST_F(HostFactsTest, TheRootIsTheDirectoryOfTheRootsDeviceAndInode) {
  struct stat root_dir, scratch;
  ASSERT_EQ(stat("/", &root_dir), 0);
  ASSERT_EQ(stat(".", &scratch), 0);
  struct stat as_file = root_dir;
  as_file.st_mode = S_IFREG | 0755;
  struct stat other_device = root_dir;
  other_device.st_dev += 1;
  struct stat other_inode = root_dir;
  other_inode.st_ino += 1;
  struct row {
    const char* what;
    const struct stat& st;
    bool expected;
  };
  const row rows[] = {
      {"the root", root_dir, true},
      {"a scratch directory", scratch, false},
      {"the root's identity, not a directory", as_file, false},
      {"the root's inode on another device", other_device, false},
      {"another inode of the root's device", other_inode, false},
  };
  for (const row& r : rows) EXPECT_EQ(is_host_root(r.st), r.expected) << r.what;
}

TEST_F(HostFactsTest, AStandInIsTheRootForEveryoneUntilTheNextReset) {
  struct stat root_dir, scratch;
  ASSERT_EQ(stat("/", &root_dir), 0);
  ASSERT_EQ(stat(".", &scratch), 0);
  host_root_stand_in(scratch);
  host_facts_look_up();  // what is known already is not looked up again
  EXPECT_TRUE(is_host_root(scratch));
  EXPECT_FALSE(is_host_root(root_dir));
  host_facts_forget();
  EXPECT_FALSE(is_host_root(scratch));
  EXPECT_TRUE(is_host_root(root_dir));
}

// The user is asked once: a change of user is seen only after a reset.
TEST_F(HostFactsTest, TheUserIsKeptUntilTheNextReset) {
  if (geteuid() != 0) GTEST_SKIP() << "changing users needs root";
  // Not dropped by in_child: the body changes user itself, once 0 is known.
  const std::string out = in_child(
      [] {
        host_facts_look_up();
        std::string text = std::to_string(effective_uid());
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) return std::string("could not become 65534");
        text += " " + std::to_string(effective_uid());
        host_facts_forget();
        return text + " " + std::to_string(effective_uid());
      },
      false);
  EXPECT_EQ(out, "0 0 65534");
}

// The limit is raised to the hard one at the first call, and the answer
// kept: a deep walk counts on the handles it was told it may hold.
TEST_F(HostFactsTest, TheOpenFileLimitIsRaisedToTheHardLimitOnce) {
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to raise to";
  struct rlimit lowered = before;
  lowered.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::size_t first = open_file_limit();
  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(first, static_cast<std::size_t>(before.rlim_max));
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(open_file_limit(), first);
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, lowered.rlim_cur) << "not asked again before a reset";
  host_facts_forget();
  EXPECT_EQ(open_file_limit(), first);
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max) << "raised again after the reset";
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
