// The threads beside the walk remove the files of their stretch, say which
// went, and leave the rest (and whatever fails) to the walk; the walk and
// they take each entry once between them.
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

// Every entry is taken by one thread: those the walk takes are never marked
// removed by the others (the walk records its own), and between them every
// file goes. What fails (a directory, a name gone meanwhile) is marked by none.
TEST_F(SideRemovalTest, TheWalkAndTheThreadsTakeEachEntryOnce) {
  constexpr int files = 2000;
  for (int i = 0; i < files; ++i) make_file(("f" + std::to_string(i)).c_str());
  make_file("kept");
  make_dir("sub");
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  dir_contents c;
  ASSERT_EQ(read_directory(dir, &c), 0);
  std::vector<std::uint32_t> stretch;
  for (std::size_t k = c.sorted_from; k < c.entries.size(); ++k)
    if (std::string(c.name_of(k)) != "kept") stretch.push_back(static_cast<std::uint32_t>(k));
  ASSERT_EQ(unlink("f7"), 0);
  side_removal s;
  ASSERT_TRUE(workers_side_start(&s, dir, c, stretch.data(), stretch.size()));
  workers_side_grow(&s, 100);
  EXPECT_LE(s.threads.size(), workers_side_most());
  std::vector<unsigned char> walk_took(stretch.size(), 0);
  std::size_t from = 0, to = 0;
  while (workers_side_take(&s, &from, &to)) {
    for (std::size_t j = from; j < to; ++j) {
      walk_took[j] = 1;
      unlinkat(dir, c.name_of(stretch[j]), 0);
    }
  }
  workers_side_join(&s);
  for (std::size_t j = 0; j < stretch.size(); ++j) {
    const std::string name = c.name_of(stretch[j]);
    SCOPED_TRACE(name);
    if (name == "sub" || name == "f7") EXPECT_EQ(s.removed[j], 0);
    else EXPECT_NE(walk_took[j], s.removed[j]);  // exactly one of them
  }
  EXPECT_EQ(joined_lines(tree_snapshot(".")), "kept 0644\nsub/ 0755\n");
  close(dir);
}

// The owner's share: its own call on each entry it takes; while every call
// succeeds the share says so and every file goes; the first that fails ends
// the stretch for every thread, and the owner then takes nothing more.
TEST_F(SideRemovalTest, AnOwnersFailureEndsTheStretchForEveryThread) {
  constexpr int files = 2000;
  for (int i = 0; i < files; ++i) make_file(("f" + std::to_string(i)).c_str());
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  dir_contents c;
  ASSERT_EQ(read_directory(dir, &c), 0);
  std::vector<std::uint32_t> stretch;
  for (std::size_t k = c.sorted_from; k < c.entries.size(); ++k) stretch.push_back(static_cast<std::uint32_t>(k));
  {
    side_removal s;
    ASSERT_TRUE(workers_side_start(&s, dir, c, stretch.data(), stretch.size() / 2));
    std::size_t own = 0;
    EXPECT_TRUE(workers_side_share(&s, [&](std::uint32_t k) { return ++own, unlinkat(dir, c.name_of(k), 0) == 0; }));
    workers_side_join(&s);
    std::size_t theirs = 0;
    for (unsigned char r : s.removed) theirs += r;
    EXPECT_EQ(own + theirs, stretch.size() / 2);
  }
  side_removal s;
  const std::uint32_t* rest = stretch.data() + stretch.size() / 2;
  ASSERT_TRUE(workers_side_start(&s, dir, c, rest, stretch.size() - stretch.size() / 2));
  EXPECT_FALSE(workers_side_share(&s, [](std::uint32_t) { return false; }));
  std::size_t from = 0, to = 0;
  EXPECT_FALSE(workers_side_take(&s, &from, &to));
  workers_side_join(&s);
  close(dir);
}

}  // namespace
