// The thread beside the walk removes the files of its stretch, says which
// went, and leaves the rest (and whatever fails) to the walk.
#include "platform/posix/workers/side_removal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/scratch_dir.h"

namespace {

class SideRemovalTest : public ScratchDirTest {};

TEST_F(SideRemovalTest, RemovesItsStretchAndSaysWhatWent) {
  for (const char* f : {"f1", "f2", "f3", "f4", "kept"}) make_file(f);
  make_dir("sub");
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  dir_contents c;
  ASSERT_EQ(read_directory(dir, &c), 0);
  std::vector<std::uint32_t> stretch;
  for (const char* name : {"f1", "sub", "f3", "f4"}) stretch.push_back(static_cast<std::uint32_t>(c.find(name)));
  ASSERT_EQ(unlink("f4"), 0);  // gone before the thread comes to it
  side_removal s;
  ASSERT_TRUE(workers_side_start(&s, dir, c, stretch.data(), stretch.size()));
  workers_side_join(&s);
  EXPECT_EQ(s.removed, (std::vector<unsigned char>{1, 0, 1, 0}));
  EXPECT_EQ(joined_lines(tree_snapshot(".")), "f2 0644\nkept 0644\nsub/ 0755\n");
  close(dir);
}

}  // namespace
