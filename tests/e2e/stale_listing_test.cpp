// The built program's case-blind lookups on a file system whose times are too
// coarse to show every change: a directory listing remembered from one lookup
// must not hide a name made since, however the directory's times read.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "e2e/harness.h"

namespace {

using e2e::run_kavrin;
using e2e::temp_tree;

// p/NOSUCH is looked up without regard to case, which reads p; as that
// reading ends, another process makes p/README. The directory's times stay
// what they were (they are frozen in one second, ahead of the clock, as a
// file system with whole-second times shows every change made within the
// second it was read in). p/readme, looked up next, must find README.
TEST(StaleListing, NameMadeInTheSecondOfAListingIsFoundByTheNextLookup) {
  temp_tree t;
  t.mkdir("p");
  temp_tree marks;
  e2e::run_options run = e2e::in(t, "p/NOSUCH\np/readme\n");
  run.preload_shim = true;
  run.env = {"KAVRIN_SHIM_TIMES_AT=" + std::to_string(std::time(nullptr) + 86400),
             "KAVRIN_SHIM_ACT_WHEN=read-end:p", "KAVRIN_SHIM_CREATE=p/README",
             "KAVRIN_SHIM_MARK=" + marks.path("created")};

  auto r = run_kavrin({"-r", "-f", "-"}, run);

  ASSERT_TRUE(marks.exists("created")) << "README was never made: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, e2e::announced({"p/NOSUCH: No such file or directory"}));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(t.exists("p/README"));
  EXPECT_TRUE(t.is_dir("p"));
}

// The same with the clock set too: the directory's times are in the second
// the clock reads, or on FAT (times in steps of two seconds) in the step
// before the one it reads, so both are as recent as that file system can
// show. However the index of p read for p/NOSUCH looks, it cannot stand for
// p/readme: README, made as that reading ended, must be found.
TEST(StaleListing, ListingWithinTheTimesGranularityIsReadAgainForTheNextLookup) {
  struct clock_case {
    const char* what;
    const char* fs_type;  // as statfs reports it, "" for the real one
    const char* clock;    // the wall clock, the times being at 1700000000
  };
  const clock_case cases[] = {
      {"whole seconds, half a second on", "", "1700000000.5"},
      {"FAT, a second and a half on", "0x4d44", "1700000001.5"},
  };
  for (const clock_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_tree t;
    t.mkdir("p");
    temp_tree marks;
    e2e::run_options run = e2e::in(t, "p/NOSUCH\np/readme\n");
    run.preload_shim = true;
    run.env = {"KAVRIN_SHIM_TIMES_AT=1700000000", std::string("KAVRIN_SHIM_CLOCK_AT=") + c.clock,
               std::string("KAVRIN_SHIM_FS_TYPE=") + c.fs_type, "KAVRIN_SHIM_ACT_WHEN=read-end:p",
               "KAVRIN_SHIM_CREATE=p/README", "KAVRIN_SHIM_MARK=" + marks.path("created")};

    auto r = run_kavrin({"-r", "-f", "-"}, run);

    ASSERT_TRUE(marks.exists("created")) << "README was never made: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, e2e::announced({"p/NOSUCH: No such file or directory"}));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(t.exists("p/README"));
    EXPECT_TRUE(t.is_dir("p"));
  }
}

}  // namespace
