// DOS path text: which paths name something on the host, and how they split.
#include "platform/dos_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct parse_case {
  const char* text;
  int code;            // 0, or the error code
  const char* host;    // host_path_of the result
  bool trailing;
};

TEST(DosPath, ParseTable) {
  const parse_case cases[] = {
      {"BUILD", 0, "BUILD", false},
      {"a\\b\\c", 0, "a/b/c", false},
      {"a/b\\c", 0, "a/b/c", false},
      {"a\\\\b//c", 0, "a/b/c", false},  // repeated separators act as one
      {"build\\", 0, "build", true},
      {"build//", 0, "build", true},
      {"\\tmp\\x", 0, "/tmp/x", false},
      {"/tmp", 0, "/tmp", false},
      {"\\", 0, "/", false},
      {"..\\x", 0, "../x", false},
      {".", 0, ".", false},
      {"caf\xE9", 0, "caf\xE9", false},
      {"ab:c", 0, "ab:c", false},   // a colon after the first letter is just a byte
      {"1:x", 0, "1:x", false},     // not a drive: drives are letters
      {"", 2, "", false},
      {"C:", 2, "", false},
      {"C:\\TMP", 2, "", false},
      {"a:name", 2, "", false},
      {"z:/", 2, "", false},
      {"*.BAK", 2, "", false},
      {"a\\b?c", 2, "", false},
      {"dir\\*", 2, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    dos_path parts;
    EXPECT_EQ(parse_dos_path(c.text, &parts), c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(host_path_of(parts), c.host);
    EXPECT_EQ(parts.trailing_separator, c.trailing);
  }
}

// Read as the host reads it, a backslash is a byte of a name: a listed name
// such as \..\x stays one component and can never climb.
TEST(DosPath, HostParseTable) {
  struct row {
    const char* text;
    int code;
    std::vector<std::string> components;
    bool absolute;
    bool trailing;
  };
  const row rows[] = {
      {"tmp/\\..\\etc\\passwd", 0, {"tmp", "\\..\\etc\\passwd"}, false, false},
      {"./..\\..\\x", 0, {".", "..\\..\\x"}, false, false},
      {"/\\", 0, {"\\"}, true, false},
      {"old/sub\\f", 0, {"old", "sub\\f"}, false, false},
      {"s//x\\", 0, {"s", "x\\"}, false, false},  // a trailing backslash is the name's own
      {"s/d\\/", 0, {"s", "d\\"}, false, true},
      {"/", 0, {}, true, false},
      {"//..", 0, {".."}, true, false},
      {"", 2, {}, false, false},
      {"c:/x", 2, {}, false, false},
      {"s/\\*", 2, {}, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    dos_path parts;
    EXPECT_EQ(parse_host_path(r.text, &parts), r.code);
    if (r.code != 0) continue;
    EXPECT_EQ(std::vector<std::string>(parts.components.begin(), parts.components.end()), r.components);
    EXPECT_EQ(parts.absolute, r.absolute);
    EXPECT_EQ(parts.trailing_separator, r.trailing);
  }
}

TEST(DosPath, NamesIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(same_name_ignoring_case("BUILD", "build"));
  EXPECT_TRUE(same_name_ignoring_case("Read.Me", "READ.ME"));
  EXPECT_FALSE(same_name_ignoring_case("build", "builds"));
  EXPECT_FALSE(same_name_ignoring_case("caf\xC9", "caf\xE9"));  // bytes from 0x80 must match exactly
  EXPECT_FALSE(same_name_ignoring_case("[", "{"));               // only letters fold
  EXPECT_FALSE(same_name_ignoring_case("@", "`"));
}

TEST(DosPath, SamePathTable) {
  struct row {
    const char* a;
    const char* b;
    bool same;
  };
  const row rows[] = {
      {"OLD", "old\\", true},
      {"D\\S", "d\\s\\", true},
      {"a/b", "a\\b\\", true},
      {"a\\\\b", "a\\b", true},
      {"DIR\\", "dir\\", true},
      {"\\", "\\", true},
      {"D\\S", "d\\t\\", false},
      {"D\\S", "d\\ss\\", false},
      {"D", "d\\s", false},
      {"caf\xC9", "caf\xE9\\", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    EXPECT_EQ(same_dos_path(r.a, r.b), r.same);
  }
}

}  // namespace
