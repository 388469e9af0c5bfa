// A fixture for the file services' tests on real trees: each test runs in a
// new temporary directory of its own, with the services as the program
// starts them, and leaves nothing behind however deep its tree grew.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/error_code.h"
#include "platform/host_files.h"

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    root = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavrin-files-XXXXXX";
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    files_reset();
    error_code = 0;
  }
  void TearDown() override {
    files_reset();
    files_startup();  // the budget of handles as the program starts with it
    ASSERT_EQ(chdir("/"), 0);
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    remove_below(fd);
    close(fd);
    EXPECT_EQ(rmdir(root.c_str()), 0) << "left behind: " << root;
  }

  // Back to an empty scratch directory and the services as they start, for
  // the next row of a table that builds its own tree.
  void start_afresh() {
    files_reset();
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    remove_below(fd);
    close(fd);
  }

  // Empties the directory open as fd, however deep: some trees outgrow
  // PATH_MAX, so every call is made relative to a handle, one per level.
  static void remove_below(int fd) {
    fchmod(fd, 0700);
    std::vector<std::string> names;
    if (DIR* d = fdopendir(dup(fd))) {
      while (struct dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    for (const auto& n : names) {
      if (unlinkat(fd, n.c_str(), 0) == 0) continue;
      int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (sub < 0) continue;
      remove_below(sub);
      close(sub);
      unlinkat(fd, n.c_str(), AT_REMOVEDIR);
    }
  }

  static void make_dir(const std::string& p, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(p.c_str(), mode), 0) << p;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }
  static void make_file(const std::string& p, mode_t mode = 0644) {
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << p;
    close(fd);
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
  }
  static bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }

  std::string root;
};
