// The walk without memory for a path: what is reported, under silent and
// without it, and what is left alone. The walk's path buffer grows through
// operator new, which the stand-in refuses on demand; a listing takes its
// memory with malloc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake/fake_console.h"
#include "fake/fake_files.h"
#include "tree/listing.h"
#include "tree/walk.h"

namespace {

using lines = std::vector<std::string>;

class WalkMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake::can_refuse_new()) GTEST_SKIP() << "operator new cannot be refused in this build";
    fake::reset_console();
    fake::reset_files();
    run_settings = run_settings_type{};
  }
  void TearDown() override { fake::heap_unwatch(); }

  static void settings(bool verbose, bool silent) {
    run_settings.operation = op_remove;
    run_settings.verbose = verbose;
    run_settings.silent = silent;
    run_settings.mode = 0x180;
  }
};

TEST_F(WalkMemoryTest, EntryWithoutRoomForItsPathIsReportedAsItsDirectoryAndSkipped) {
  // No path the walk builds elsewhere comes near a name this long, so
  // appending it must grow the buffer, and that growth is refused.
  const std::string huge(1000000, 'x');
  struct row {
    bool silent;
    const char* out;
  };
  const row rows[] = {
      {false, "D\\F\nD: Not enough core\nD\\G\nD\nD: Permission denied\n"},
      {true, "D\\F\nD\\G\nD\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.silent ? "silent" : "not silent");
    fake::reset_console();
    fake::reset_files();
    fake::add_file("D\\F");
    fake::add_file("D\\" + huge);
    fake::add_file("D\\G");
    fake::keep_log(false);
    settings(true, r.silent);
    fake::new_fail_above(huge.size() / 2);
    visit_path("D");
    const bool refused = fake::new_refused();
    fake::heap_unwatch();
    ASSERT_TRUE(refused) << "the walk never asked for room for the long path";
    EXPECT_EQ(fake::out(), r.out);
    EXPECT_EQ(fake::left(), (lines{"D", "D\\" + huge}));
    EXPECT_EQ(fake::open_searches(), 0);
  }
}

TEST_F(WalkMemoryTest, OperandWithoutRoomIsReportedUnlessSilentAndLeftAlone) {
  // An operand of about 100,000 bytes, longer than any path other tests
  // build, naming a directory that holds F. Either its listing finds no
  // memory, or the walk finds none for its copy of the path.
  const std::string component(99, 'c');
  std::string operand = "T";
  while (operand.size() < 100000) operand += "\\" + component;
  enum class refusal { listing, walk_copy };
  struct row {
    refusal where;
    bool silent;
    std::string out;
  };
  const row rows[] = {
      {refusal::listing, false, operand + ": Not enough core\n"},
      {refusal::listing, true, ""},
      {refusal::walk_copy, false, operand + ": Not enough core\n"},
      {refusal::walk_copy, true, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.where == refusal::listing ? "listing" : "walk's copy") +
                 (r.silent ? ", silent" : ""));
    fake::reset_console();
    fake::reset_files();
    fake::add_file(operand + "\\F");
    fake::keep_log(false);
    settings(false, r.silent);
    bool refused;
    if (r.where == refusal::listing) {
      fake::heap_fail_after(0);
      visit_path(operand.c_str());
      refused = fake::heap_calls() > 0;
    } else {
      // A listing of the operand first, so that only the walk's own buffer
      // has to grow for it.
      dir_listing* listing = dir_open(operand.c_str());
      ASSERT_NE(listing, nullptr);
      dir_close(listing);
      fake::new_fail_above(operand.size() / 2);
      visit_path(operand.c_str());
      refused = fake::new_refused();
    }
    fake::heap_unwatch();
    ASSERT_TRUE(refused) << "nothing asked for the memory refused";
    EXPECT_EQ(fake::out(), r.out);
    EXPECT_TRUE(fake::exists(operand + "\\F"));
    EXPECT_EQ(fake::open_searches(), 0);
  }
}

}  // namespace
