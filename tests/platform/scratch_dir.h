// A fixture for the file services' tests on real trees: each test runs in a
// new temporary directory of its own, with the services as the program
// starts them, and leaves nothing behind however deep its tree grew.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// Every entry below dir as "path mode" (a directory's path ends in "/", a
// link shows its target), in bytewise order of the paths.
inline void tree_snapshot_into(const std::string& dir, const std::string& shown, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
      char target[256] = {};
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      out->push_back(shown + name + " -> " + std::string(target, n > 0 ? n : 0));
    } else if (S_ISDIR(st.st_mode)) {
      out->push_back(shown + name + "/ " + mode);
      tree_snapshot_into(path, shown + name + "/", out);
    } else {
      out->push_back(shown + name + " " + mode);
    }
  }
}

inline std::vector<std::string> tree_snapshot(const std::string& dir) {
  std::vector<std::string> out;
  tree_snapshot_into(dir, "", &out);
  return out;
}

// The lines as one text, each ended by a newline: one comparison shows every difference.
inline std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}
