// The POSIX file services without memory: each service that finds no room
// for its lookup or its search fails with code 12 (DOS "not enough core")
// instead of ending the program, and leaves no descriptor open behind it.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <string>

#include "platform/error_code.h"
#include "platform/host_files.h"
#include "platform/refusing_heap.h"
#include "platform/scratch_dir.h"

namespace {

// Names long enough that no string keeps them in place: every copy asks.
const std::string dir = "directory-with-a-name-long-enough-for-no-copy-to-keep-it-in-place";
const std::string file = dir + "/file-with-a-name-long-enough-for-no-copy-to-keep-it-in-place";
const std::string other = "another-file-with-a-name-long-enough-for-no-copy-to-keep-it-in-place";
const std::string empty = "an-empty-directory-with-a-name-long-enough-for-no-copy-to-keep-it";

class FilesMemoryTest : public ScratchDirTest {
 protected:
  void make_fixture() {
    make_dir(dir);
    make_dir(empty);
    make_file(file);
    make_file(other);
  }

  void remove_below_root() {
    const int fd = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    remove_below(fd);
    close(fd);
  }

  // The descriptors this process has open.
  static int open_descriptors() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d)) ++count;
      closedir(d);
    }
    return count;
  }
};

struct service_case {
  const char* name;
  std::function<int()> call;  // 0 on success, -1 with error_code
};

TEST_F(FilesMemoryTest, EveryServiceWithoutMemoryFailsWithCode12) {
  file_status status{};
  find_record record;
  const std::string upper_file =
      "DIRECTORY-WITH-A-NAME-LONG-ENOUGH-FOR-NO-COPY-TO-KEEP-IT-IN-PLACE\\FILE-WITH-A-NAME-LONG-ENOUGH-FOR-NO-COPY-TO-KEEP-IT-IN-PLACE";
  const std::string pattern = dir + "\\*.*";
  const service_case services[] = {
      {"dos_typed_spelling then dos_stat", [&] {
         dos_typed_spelling(file.c_str());
         return dos_stat(upper_file.c_str(), &status);
       }},
      {"dos_stat of a directory", [&] { return dos_stat(dir.c_str(), &status); }},
      {"dos_chmod", [] { return dos_chmod(other.c_str(), 0); }},
      {"dos_unlink", [] { return dos_unlink(other.c_str()); }},
      {"dos_rmdir", [] { return dos_rmdir(empty.c_str()); }},
      {"open_for_reading", [] {
         const int fd = open_for_reading(other.c_str());
         if (fd >= 0) close(fd);
         return fd >= 0 ? 0 : -1;
       }},
      {"find_first after dos_stat", [&] {
         if (dos_stat(dir.c_str(), &status) != 0) return -1;
         const int r = find_first(pattern.c_str(), find_attributes, &record);
         const int code = error_code;
         while (find_next(&record) == 0) {
         }
         find_close(&record);
         error_code = code;  // the end of the search leaves its own
         return r;
       }},
  };
  for (const service_case& service : services) {
    // The nth request refused, for every n until the service needs no more.
    for (long n = 0;; ++n) {
      SCOPED_TRACE(std::string(service.name) + ", refused from request " + std::to_string(n + 1));
      ASSERT_LT(n, 2000) << "the service keeps asking for memory";
      make_fixture();
      files_reset();
      const int before = open_descriptors();
      error_code = 0;
      refusing_heap::arm(n);
      const int r = service.call();
      const bool was_refused = refusing_heap::disarm();
      files_finish();
      EXPECT_EQ(open_descriptors(), before) << "a descriptor was left open";
      files_reset();
      remove_below_root();
      if (!was_refused) {
        EXPECT_EQ(r, 0);
        break;
      }
      // A refusal the service could do without leaves it successful.
      EXPECT_TRUE(r == 0 || error_code == 12) << "result " << r << ", code " << error_code;
    }
  }
}

}  // namespace
