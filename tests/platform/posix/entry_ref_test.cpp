// The text an entry_ref keeps: short names in place, longer text on the heap,
// and either way the same comparisons and copies.
#include "platform/posix/target.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Lengths on both sides of what is kept in place, and text with a NUL byte
// where a C string would end it.
const std::vector<std::string> texts = {
    "",
    "f",
    std::string(47, 'a'),
    std::string(48, 'a'),
    std::string(47, 'a') + "b",
    std::string(300, 'z'),
    std::string("a\0b", 3),
};

TEST(EntryRefTest, TextKeepsWhatWasAssignedAtEveryLength) {
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.size());
    entry_text text;
    text.assign(t);
    EXPECT_EQ(text.view(), t);
    EXPECT_EQ(text.size(), t.size());
    EXPECT_EQ(text.c_str()[t.size()], '\0');
  }
}

TEST(EntryRefTest, ReassignedTextForgetsThePreviousOne) {
  // Every order of two texts: heap to in place, in place to heap, and so on.
  for (const std::string& first : texts) {
    for (const std::string& second : texts) {
      SCOPED_TRACE(std::to_string(first.size()) + " then " + std::to_string(second.size()));
      entry_text text;
      text.assign(first);
      text = std::string_view(second);
      EXPECT_EQ(text.view(), second);
      EXPECT_EQ(text == std::string_view(first), first == second);
    }
  }
}

TEST(EntryRefTest, CopiesAreEqualAndIndependent) {
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.size());
    entry_ref original{7, {}};
    original.text.assign(t);
    entry_ref copy = original;
    EXPECT_TRUE(copy == original);
    entry_ref assigned;
    assigned = original;
    EXPECT_TRUE(assigned == original);
    // Assigning to itself keeps it (through a reference: clang refuses the
    // plain self-assignment as a likely slip).
    const entry_ref& same = assigned;
    assigned = same;
    EXPECT_EQ(assigned.text.view(), t);

    original.text.assign("changed-after-the-copy-and-long-enough-to-leave-the-in-place-room");
    EXPECT_EQ(copy.text.view(), t);
    EXPECT_FALSE(copy == original);
  }
}

TEST(EntryRefTest, RefsDifferByDirectoryOrText) {
  entry_ref a{1, {}}, b{2, {}}, c{1, {}};
  a.text.assign("name");
  b.text.assign("name");
  c.text.assign("Name");
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == c);
  c.text.assign("name");
  EXPECT_TRUE(a == c);
}

}  // namespace
