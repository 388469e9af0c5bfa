// The types the planner gives entries a listing gave none: each as its own
// status says, never through a link, a slice at a time from where the walk
// is, and never for a name the walk cannot spell (the fast planner only).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/posix/planner/planner_fixture.h"

#ifndef KAVRIN_PLAIN_PLANNER
#include "platform/posix/dir_search.h"
#include "platform/posix/planner/entry_types.h"

namespace {

class EntryTypesTest : public PlannerTest {
 protected:
  // t's held directory with every listed type forgotten.
  static held_dir* hold_untyped() {
    held_dir* d = hold("t");
    if (!d) return nullptr;
    for (search_entry& e : d->contents.entries) e.type = DT_UNKNOWN;
    return d;
  }
  static unsigned char type_of(held_dir* d, const char* name) {
    return d->contents.entries[d->contents.find(name)].type;
  }
};

TEST_F(EntryTypesTest, EachEntryGetsItsOwnTypeNeverItsTargets) {
  make_dir("t");
  make_file("t/file");
  make_dir("t/sub");
  ASSERT_EQ(symlink("sub", "t/link"), 0);
  make_file("t/odd\\name");
  held_dir* d = hold_untyped();
  ASSERT_NE(d, nullptr);
  type_slice(d, d->contents.sorted_from);
  EXPECT_EQ(type_of(d, "file"), DT_REG);
  EXPECT_EQ(type_of(d, "sub"), DT_DIR);
  EXPECT_EQ(type_of(d, "link"), DT_LNK);
  EXPECT_EQ(type_of(d, "odd\\name"), DT_UNKNOWN);  // the walk's own, untouched
  files_reset();
}

TEST_F(EntryTypesTest, OneSliceAtATimeFromWhereTheWalkIs) {
  make_dir("t");
  for (int i = 0; i < 600; ++i) make_file("t/f" + std::to_string(1000 + i));
  held_dir* d = hold_untyped();
  ASSERT_NE(d, nullptr);
  const std::size_t at = d->contents.sorted_from + 200;
  type_slice(d, at);
  // The slice is the build's (the eager one's is tiny): what was typed says it.
  ASSERT_GT(d->typed_until, at);
  const std::size_t end = d->typed_until;
  ASSERT_LT(end, d->contents.entries.size());
  for (std::size_t i = d->contents.sorted_from; i < d->contents.entries.size(); ++i)
    EXPECT_EQ(d->contents.entries[i].type, i >= at && i < end ? DT_REG : DT_UNKNOWN) << i;
  // Asked again from within the slice's first half: nothing more is typed.
  type_slice(d, at + (end - at) / 2 - 1);
  EXPECT_EQ(d->typed_until, end);
  files_reset();
}

}  // namespace
#endif  // KAVRIN_PLAIN_PLANNER
