// File services on real temporary trees: what DOS callers see of the host.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/error_code.h"
#include "platform/host_files.h"
#include "platform/stack_guard.h"
#include "platform/scratch_dir.h"
#include "platform/search_core.h"

namespace {

class FilesTest : public ScratchDirTest {
 protected:
  // Every name a search of the directory yields, in order.
  static std::vector<std::string> search_names(const char* pattern) {
    std::vector<std::string> names;
    find_record record;
    for (int r = find_first(pattern, find_attributes, &record); r == 0; r = find_next(&record))
      names.push_back(record.name);
    find_close(&record);
    return names;
  }
};

// The driver hands over the spelling as typed, then the operand rewritten
// the DOS way (upper case, backslashes): this does both.
std::string typed(const std::string& spelling, bool rewrite = true) {
  dos_typed_spelling(spelling.c_str());
  if (!rewrite) return spelling;  // a names-file word goes as written
  std::string dos = spelling;
  for (char& c : dos) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c == '/') c = '\\';
  }
  return dos;
}

// Names a host tool lists are never read as paths to other files: a typed
// spelling naming an existing entry exactly is that entry, one holding "/"
// is a host path whose backslashes are bytes of names, and only the rest is
// a DOS path.
TEST_F(FilesTest, TypedSpellingsReadAsHostNamesWhereTheyCouldBeListings) {
  enum op_kind { unlink_it, stat_directory };
  struct row {
    const char* spelling;
    bool rewrite;          // false: a names-file word, looked up as written
    const char* absent;    // removed before the call, or null
    op_kind op;
    int code;              // 0 for success
    const char* gone;      // what the call removed, or null
    std::vector<const char*> kept;
  };
  const std::string dos_root = [this] {
    std::string text = root;
    for (char& c : text) c = c == '/' ? '\\' : c;
    return text;
  }();
  const std::string absolute_dos = dos_root + "\\OLD\\SUB\\F";
  const row rows[] = {
      {"a\\b", true, nullptr, unlink_it, 0, "a\\b", {"a/b"}},
      {"a\\b", true, "a\\b", unlink_it, 0, "a/b", {}},
      {"A\\B", true, nullptr, unlink_it, 0, "a/b", {"a\\b"}},  // the exact name only in its own case
      {"tmp/\\..\\victim", true, nullptr, unlink_it, 0, "tmp/\\..\\victim", {"victim"}},
      {"tmp/\\..\\victim", false, nullptr, unlink_it, 0, "tmp/\\..\\victim", {"victim"}},
      {"tmp/\\..\\victim", true, "tmp/\\..\\victim", unlink_it, 2, nullptr, {"victim", "tmp"}},
      {"./tmp/\\..\\victim", false, "tmp/\\..\\victim", unlink_it, 2, nullptr, {"victim"}},
      {"TMP/\\..\\VICTIM", true, nullptr, unlink_it, 0, "tmp/\\..\\victim", {"victim"}},
      {"tmp/..\\victim", true, nullptr, unlink_it, 2, nullptr, {"victim"}},
      {"old/sub\\f", true, nullptr, unlink_it, 0, "old/sub\\f", {"old/sub/f"}},
      {"old/sub\\f", true, "old/sub\\f", unlink_it, 2, nullptr, {"old/sub/f"}},
      {"old\\sub\\f", true, nullptr, unlink_it, 0, "old/sub/f", {"old/sub\\f"}},
      {"old\\sub\\..\\sub\\f", true, nullptr, unlink_it, 0, "old/sub/f", {"old/sub\\f"}},
      {absolute_dos.c_str(), true, nullptr, unlink_it, 0, "old/sub/f", {"old/sub\\f"}},
      {"d\\", true, nullptr, unlink_it, 0, "d\\", {"d/x"}},
      {"d\\", true, "d\\", stat_directory, 0, nullptr, {"d/x"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.spelling) + (r.rewrite ? " typed" : " as written"));
    make_dir("a");
    make_file("a/b");
    make_file("a\\b");
    make_dir("tmp");
    make_file("tmp/\\..\\victim");
    make_file("victim");
    make_dir("old");
    make_dir("old/sub");
    make_file("old/sub/f");
    make_file("old/sub\\f");
    make_dir("d");
    make_file("d/x");
    make_file("d\\");
    if (r.absent) {
      ASSERT_EQ(unlink(r.absent), 0);
    }
    const std::string path = typed(r.spelling, r.rewrite);
    error_code = 0;
    file_status status{};
    const int result = r.op == unlink_it ? dos_unlink(path.c_str()) : dos_stat(path.c_str(), &status);
    if (r.code == 0) {
      EXPECT_EQ(result, 0) << "code " << error_code;
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(error_code, r.code);
    }
    if (r.op == stat_directory) {
      EXPECT_TRUE(status_is_directory(status));
    }
    if (r.gone) {
      EXPECT_FALSE(exists(r.gone)) << r.gone;
    }
    for (const char* k : r.kept) EXPECT_TRUE(exists(k)) << k;
    start_afresh();
  }
}

// The host's root is refused by what it is, however spelled; asked here only
// of the calls that read (status and search), so a fault cannot cost anything.
TEST_F(FilesTest, TheHostsRootIsRefusedByIdentity) {
  ASSERT_EQ(symlink("/", "rootlink"), 0);
  std::string climb;  // from the test's directory up past the root
  for (char c : root)
    if (c == '/') climb += "../";
  climb += "..";
  const std::vector<std::string> spellings = {"/", "\\", "//", "/..", "\\.", "/.", "\\..\\..", climb,
                                              root + "/" + climb, "rootlink/", "rootlink\\", "ROOTLINK/.",
                                              "rootlink/.."};
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    const std::string path = typed(spelling);
    file_status status{};
    error_code = 0;
    EXPECT_EQ(dos_stat(path.c_str(), &status), -1);
    EXPECT_EQ(error_code, 13);
    error_code = 0;
    find_record record;
    const int r = find_first((path + "\\*.*").c_str(), find_attributes, &record);
    if (r == 0) find_close(&record);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(error_code, 13);
  }
  // Not the root: the link itself, and a directory spelled through the root.
  file_status status{};
  EXPECT_EQ(dos_stat(typed("rootlink").c_str(), &status), 0);
  EXPECT_FALSE(status_is_directory(status));
  EXPECT_EQ(dos_stat(typed("/" + climb + root).c_str(), &status), 0);
  EXPECT_TRUE(status_is_directory(status));
  files_reset();
}

TEST_F(FilesTest, StatTellsDirectoriesFromEverythingElse) {
  make_dir("dir");
  make_file("file");
  ASSERT_EQ(symlink("dir", "link-to-dir"), 0);
  ASSERT_EQ(symlink("missing", "dangling"), 0);
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  make_file("a*b");  // exists on the host, but DOS cannot name it
  struct row {
    const char* path;
    int result;
    bool directory;
  };
  const row rows[] = {
      {"dir", 0, true},         {"DIR", 0, true},          {"dir\\", 0, true},
      {"dir/", 0, true},        {"file", 0, false},        {"FILE", 0, false},
      {"link-to-dir", 0, false}, {"dangling", 0, false},   {"fifo", 0, false},
      {"file\\", -1, false},    {"link-to-dir\\", -1, false}, {"missing", -1, false},
      {"a*b", -1, false},       {"C:\\TMP", -1, false},    {"c:", -1, false},
      {"", -1, false},          {"file\\x", -1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    file_status status{};
    error_code = 0;
    ASSERT_EQ(dos_stat(r.path, &status), r.result);
    if (r.result == 0)
      EXPECT_EQ(status_is_directory(status), r.directory);
    else
      EXPECT_EQ(error_code, 2);
  }
}

TEST_F(FilesTest, CaseBlindLookupPrefersTheExactName) {
  make_file("FOO");
  make_file("Foo");
  make_file("foo");
  make_file("bar");
  // Exact spellings find themselves; otherwise the first match in bytewise order.
  ASSERT_EQ(dos_unlink("Foo"), 0);
  EXPECT_TRUE(exists("FOO"));
  EXPECT_FALSE(exists("Foo"));
  ASSERT_EQ(dos_unlink("fOO"), 0);
  EXPECT_FALSE(exists("FOO"));
  EXPECT_TRUE(exists("foo"));
  ASSERT_EQ(dos_unlink("BAR"), 0);
  EXPECT_FALSE(exists("bar"));
}

TEST_F(FilesTest, CaseBlindLookupInEveryComponent) {
  make_dir("outer");
  make_dir("outer/inner");
  make_file("outer/inner/leaf");
  file_status status{};
  ASSERT_EQ(dos_stat("OUTER\\INNER\\LEAF", &status), 0);
  EXPECT_FALSE(status_is_directory(status));
  ASSERT_EQ(dos_stat((root + "/OUTER/Inner").c_str(), &status), 0);
  EXPECT_TRUE(status_is_directory(status));
  ASSERT_EQ(dos_unlink("OUTER\\INNER\\LEAF"), 0);
  EXPECT_FALSE(exists("outer/inner/leaf"));
}

TEST_F(FilesTest, ChmodAddsOwnerWriteOrRemovesAllWrite) {
  struct row {
    mode_t before;
    unsigned dos_mode;
    mode_t after;
  };
  const row rows[] = {
      {0444, 0x180, 0644}, {0644, 0x180, 0644}, {0555, 0x80, 0755}, {04551, 0xFFFF, 04751},
      {0666, 0, 0444},     {0777, 0x100, 0555}, {0751, 0x7F, 0551}, {0440, 0, 0440},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << std::oct << r.before << " with " << std::hex << r.dos_mode);
    make_file("f", r.before);
    make_dir("d", r.before | 0700);
    ASSERT_EQ(chmod("d", r.before), 0);
    EXPECT_EQ(dos_chmod("f", r.dos_mode), 0);
    EXPECT_EQ(dos_chmod("d", r.dos_mode), 0);
    EXPECT_EQ(mode_of("f"), r.after);
    EXPECT_EQ(mode_of("d"), r.after);
    ASSERT_EQ(unlink("f"), 0);
    ASSERT_EQ(rmdir("d"), 0);
  }
}

TEST_F(FilesTest, ChmodLeavesLinksAndTheirTargetsAlone) {
  make_file("target", 0644);
  ASSERT_EQ(symlink("target", "link"), 0);
  EXPECT_EQ(dos_chmod("link", 0), 0);
  EXPECT_EQ(mode_of("target"), 0644u);
  make_file("ro", 0444);
  ASSERT_EQ(symlink("ro", "link2"), 0);
  EXPECT_EQ(dos_chmod("LINK2", 0x180), 0);
  EXPECT_EQ(mode_of("ro"), 0444u);
}

TEST_F(FilesTest, UnlinkAndRmdirResults) {
  make_dir("empty");
  make_dir("full");
  make_file("full/x");
  make_file("file");
  make_dir("target");
  ASSERT_EQ(symlink("target", "link"), 0);
  struct row {
    const char* what;
    int (*op)(const char*);
    const char* path;
    int code;  // 0 for success
  };
  const row rows[] = {
      {"unlink of a directory", dos_unlink, "empty", 13},
      {"rmdir of a non-empty directory", dos_rmdir, "full", 13},
      {"rmdir of a file", dos_rmdir, "file", 2},
      {"rmdir of a link to a directory", dos_rmdir, "link", 2},
      {"unlink of a missing name", dos_unlink, "nothing", 2},
      {"unlink of a wildcard", dos_unlink, "*", 2},
      {"unlink of a link", dos_unlink, "link", 0},
      {"rmdir of an empty directory", dos_rmdir, "EMPTY", 0},
      {"unlink of a file", dos_unlink, "file", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    error_code = 0;
    if (r.code == 0) {
      EXPECT_EQ(r.op(r.path), 0);
    } else {
      EXPECT_EQ(r.op(r.path), -1);
      EXPECT_EQ(error_code, r.code);
    }
  }
  EXPECT_TRUE(exists("target"));  // the link went, its target stayed
  EXPECT_TRUE(exists("full/x"));
  EXPECT_FALSE(exists("empty"));
}

TEST_F(FilesTest, SearchYieldsDotsFirstThenBytewiseOrder) {
  make_dir("d");
  for (const char* n : {"b", "B", "a", "-dash", ".hidden", "\xE9t\xE9", "Zed", "~tilde"}) make_file(std::string("d/") + n);
  make_dir("d/sub");
  const std::vector<std::string> expected = {".", "..", "-dash", ".hidden", "B", "Zed", "a", "b", "sub", "~tilde", "\xE9t\xE9"};
  file_status status{};
  ASSERT_EQ(dos_stat("D", &status), 0);
  EXPECT_EQ(search_names("d\\*.*"), expected);
}

TEST_F(FilesTest, SearchOfALargeDirectoryYieldsTheSameOrder) {
  // Enough names that the listing is sorted by keys: names that part within
  // their first eight bytes, past them, or at a dot past them, dot names
  // that sort before "..", and high bytes.
  std::vector<std::string> names = {".-", ".\x01", "..a", ".hidden", "\xE9t\xE9", "\xFF", "~"};
  for (const char* stem : {"abcdefgh", "abcdefg", "node_modules_", "a"})
    for (const char* tail : {"", ".", "..", ".-", "x", "\x80", "yy", "y.y", "Z"})
      for (const char* more : {"", "0", "00000000", "1"}) names.push_back(std::string(stem) + tail + more);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  ASSERT_GT(names.size(), 100u);
  make_dir("d");
  for (const std::string& n : names) make_file("d/" + n);
  std::vector<std::string> expected = names;
  expected.push_back(".");
  expected.push_back("..");
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return listed_before(a.c_str(), b.c_str()); });
  ASSERT_EQ(expected[1], "..");
  file_status status{};
  ASSERT_EQ(dos_stat("D", &status), 0);
  EXPECT_EQ(search_names("d\\*.*"), expected);
}

TEST_F(FilesTest, SearchOfAnEmptyDirectoryYieldsOnlyDots) {
  make_dir("e");
  EXPECT_EQ(search_names("e\\*.*"), (std::vector<std::string>{".", ".."}));
}

TEST_F(FilesTest, SearchKeepsLongNamesWhole) {
  make_dir("d");
  const std::string long_name(255, 'n');
  make_file("d/" + long_name);
  EXPECT_EQ(search_names("d/*.*"), (std::vector<std::string>{".", "..", long_name}));
}

TEST_F(FilesTest, SearchNeverListsThroughALink) {
  make_dir("real");
  make_file("real/inside");
  ASSERT_EQ(symlink("real", "link"), 0);
  find_record record;
  error_code = 0;
  EXPECT_EQ(find_first("link\\*.*", find_attributes, &record), -1);
  EXPECT_EQ(error_code, 2);
  find_close(&record);
  EXPECT_EQ(find_first("missing\\*.*", find_attributes, &record), -1);
  find_close(&record);
}

TEST_F(FilesTest, SearchOfTheExactlyNamedDirectoryWhenCaseVariantsExist) {
  // The pattern arrives lower-cased; the search must still list the directory
  // that was just found, not its lower-case twin.
  make_dir("DATA");
  make_file("DATA/upper");
  make_dir("data");
  make_file("data/lower");
  file_status status{};
  ASSERT_EQ(dos_stat("DATA", &status), 0);
  EXPECT_EQ(search_names("data\\*.*"), (std::vector<std::string>{".", "..", "upper"}));
}

TEST_F(FilesTest, EntriesOfASearchAreReachedThroughItsHandle) {
  // The directory is renamed and another put in its place while it is held:
  // operations on 'T\NAME' still act on the directory that was searched.
  make_dir("t");
  make_file("t/f", 0444);
  make_dir("t/sub");
  file_status status{};
  ASSERT_EQ(dos_stat("T", &status), 0);
  find_record record;
  ASSERT_EQ(find_first("t\\*.*", find_attributes, &record), 0);
  ASSERT_EQ(rename("t", "moved"), 0);
  make_dir("t");
  make_file("t/f", 0444);
  EXPECT_EQ(dos_stat("T\\f", &status), 0);
  EXPECT_EQ(dos_chmod("T\\f", 0x180), 0);
  EXPECT_EQ(dos_unlink("T\\f"), 0);
  EXPECT_EQ(dos_rmdir("T\\sub"), 0);
  find_close(&record);
  EXPECT_FALSE(exists("moved/f"));
  EXPECT_FALSE(exists("moved/sub"));
  EXPECT_TRUE(exists("t/f"));
  EXPECT_EQ(mode_of("t/f"), 0444u);
}

TEST_F(FilesTest, DeclaredPathLengthIsTakenOnlyAsTheSearchedDirectorysOwn) {
  // The walk declares how much of its paths is the searched directory's: a
  // length that is not that path's own is not taken, and every path is then
  // read whole, as if nothing had been declared.
  struct row {
    std::size_t declared;
    const char* path;
    int result;  // of dos_stat: 0, or the code
  };
  const row rows[] = {
      {1, "T\\f", 0}, {1, "T\\g", 2},  // "T": the declaration holds
      {0, "U\\g", 0}, {2, "U\\g", 0},  // 'U\g' is u's g, never T's
      {0, "T\\f", 0}, {2, "T\\f", 0},
  };
  make_dir("t");
  make_file("t/f");
  make_dir("u");
  make_file("u/g");
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.declared) + " " + r.path);
    file_status status{};
    ASSERT_EQ(dos_stat("T", &status), 0);
    find_record record;
    ASSERT_EQ(find_first("t\\*.*", find_attributes, &record), 0);
    dos_declare_entry_paths(r.declared);
    const int got = dos_stat(r.path, &status);
    EXPECT_EQ(got == 0 ? 0 : error_code, r.result);
    find_close(&record);
  }
}

TEST_F(FilesTest, SubdirectorySwappedForALinkIsNeverEntered) {
  make_dir("outside");
  make_file("outside/sentinel", 0644);
  make_dir("t");
  make_dir("t/a");
  make_dir("t/b");
  make_file("t/b/inner", 0644);
  file_status status{};
  ASSERT_EQ(dos_stat("T", &status), 0);
  find_record record;
  ASSERT_EQ(find_first("t\\*.*", find_attributes, &record), 0);
  // Someone swaps t/b for a link to the outside after the listing was read.
  ASSERT_EQ(rename("t/b", "b.moved"), 0);
  ASSERT_EQ(symlink((root + "/outside").c_str(), "t/b"), 0);
  ASSERT_EQ(dos_stat("T\\b", &status), 0);
  find_record inner;
  error_code = 0;
  if (status_is_directory(status)) {
    // Answered from the search: opening it must still refuse the link.
    EXPECT_EQ(find_first("t\\b\\*.*", find_attributes, &inner), -1);
    EXPECT_EQ(error_code, 2);
    find_close(&inner);
  }
  EXPECT_EQ(dos_chmod("T\\b", 0), 0);
  EXPECT_EQ(dos_unlink("T\\b"), 0);  // the link itself
  find_close(&record);
  EXPECT_TRUE(exists("outside/sentinel"));
  EXPECT_EQ(mode_of("outside/sentinel"), 0644u);
  EXPECT_EQ(mode_of("outside"), 0755u);
  EXPECT_FALSE(exists("t/b"));
  EXPECT_TRUE(exists("b.moved/inner"));
}

TEST_F(FilesTest, ChangeBeforeAFailedRemovalStands) {
  // An attribute change followed by a removal: if the removal fails, the
  // change must have happened, whether made at once or after the attempt.
  make_dir("t");
  for (const char* d : {"t/d1", "t/d2", "t/d3"}) {
    make_dir(d, 0755);
    make_file(std::string(d) + "/keep");
  }
  make_file("t/f1", 0444);
  make_file("t/f2", 0444);
  file_status status{};
  ASSERT_EQ(dos_stat("T", &status), 0);
  find_record record;
  ASSERT_EQ(find_first("t\\*.*", find_attributes, &record), 0);
  for (const char* d : {"T\\d1", "T\\d2", "T\\d3"}) {
    SCOPED_TRACE(d);
    ASSERT_EQ(dos_stat(d, &status), 0);
    EXPECT_TRUE(status_is_directory(status));
    dos_chmod(d, 0);
    EXPECT_EQ(dos_rmdir(d), -1);
    EXPECT_EQ(error_code, 13);
  }
  for (const char* f : {"T\\f1", "T\\f2"}) {
    ASSERT_EQ(dos_stat(f, &status), 0);
    dos_chmod(f, 0x180);
    EXPECT_EQ(dos_unlink(f), 0);
  }
  find_close(&record);
  EXPECT_EQ(mode_of("t/d1"), 0555u);
  EXPECT_EQ(mode_of("t/d2"), 0555u);
  EXPECT_EQ(mode_of("t/d3"), 0555u);
  EXPECT_FALSE(exists("t/f1"));
  EXPECT_FALSE(exists("t/f2"));
}

// Builds a chain of nested directories relative to handles, as the path
// outgrows what one system call accepts.
void make_chain(const std::string& top, int depth, const std::string& name, bool file_at_bottom) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  if (file_at_bottom) {
    int f = openat(fd, "leaf", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    close(f);
  }
  close(fd);
}

// Descends the chain with nested searches, as the walk does, then works at the bottom.
void descend_and_remove_leaf(int depth, const std::string& name, std::vector<find_record>* records, std::string* path) {
  *path = "CHAIN";
  file_status status{};
  for (int i = 0; i <= depth; ++i) {
    ASSERT_EQ(dos_stat(path->c_str(), &status), 0) << "level " << i;
    ASSERT_TRUE(status_is_directory(status));
    std::string pattern = *path + "\\*.*";
    find_record record;
    ASSERT_EQ(find_first(pattern.c_str(), find_attributes, &record), 0) << "level " << i;
    records->push_back(record);
    if (i < depth) *path += "\\" + name;
  }
  std::string leaf = *path + "\\leaf";
  ASSERT_EQ(dos_stat(leaf.c_str(), &status), 0);
  ASSERT_EQ(dos_unlink(leaf.c_str()), 0);
}

TEST_F(FilesTest, PathsLongerThanPathMaxInsideASearch) {
  const std::string name(100, 'n');
  const int depth = 60;  // about 6,000 bytes of path
  make_dir("chain");
  make_chain(root + "/chain", depth, name, true);
  std::vector<find_record> records;
  std::string path;
  descend_and_remove_leaf(depth, name, &records, &path);
  ASSERT_GT(path.size(), 4096u);
  // Back up, removing each level from its parent's handle.
  while (!records.empty()) {
    find_close(&records.back());
    records.pop_back();
    EXPECT_EQ(dos_rmdir(path.c_str()), 0) << path.size();
    if (!records.empty()) path.resize(path.rfind('\\'));
  }
  EXPECT_FALSE(exists("chain/" + name));
}

TEST_F(FilesTest, PathsLongerThanPathMaxOutsideASearch) {
  const std::string name(100, 'n');
  make_dir("chain");
  make_chain(root + "/chain", 50, name, true);
  std::string path = "CHAIN";
  for (int i = 0; i < 50; ++i) path += "\\" + name;
  path += "\\LEAF";
  file_status status{};
  ASSERT_EQ(dos_stat(path.c_str(), &status), 0);
  EXPECT_FALSE(status_is_directory(status));
  EXPECT_EQ(dos_chmod(path.c_str(), 0), 0);
  EXPECT_EQ(dos_unlink(path.c_str()), 0);
}

TEST_F(FilesTest, DeepSearchesSurviveAFewHandles) {
  // With room for only a few open directories, the outer held ones are
  // closed and later reopened through ".." from the level inside them.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit small = {40, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  files_startup();
  const std::string name = "level";
  const int depth = 150;
  make_dir("chain");
  make_chain(root + "/chain", depth, name, true);
  std::vector<find_record> records;
  std::string path;
  descend_and_remove_leaf(depth, name, &records, &path);
  while (!records.empty()) {
    find_close(&records.back());
    records.pop_back();
    EXPECT_EQ(dos_rmdir(path.c_str()), 0) << "at " << records.size();
    if (!records.empty()) path.resize(path.rfind('\\'));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  files_startup();
  EXPECT_FALSE(exists("chain/level"));
}

// Near the end of the walking thread's stack a directory's status is refused
// as for want of memory (walking it would go one level deeper); anything else
// is still answered, and so is the directory once there is room again.
TEST_F(FilesTest, DirectoryStatusNearTheEndOfTheStackFailsWithCode12) {
  files_startup();
  make_dir("dir");
  make_file("file");
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  struct {
    std::uintptr_t room;  // stack left below this frame
    int dir_result;
  } cases[] = {{std::uintptr_t{64} << 10, -1}, {std::uintptr_t{64} << 20, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    stack_guard_set(here - c.room);
    file_status status{};
    error_code = 0;
    EXPECT_EQ(dos_stat("dir", &status), c.dir_result);
    if (c.dir_result != 0) {
      EXPECT_EQ(error_code, 12);
    } else {
      EXPECT_TRUE(status_is_directory(status));
    }
    EXPECT_EQ(dos_stat("file", &status), 0);
    EXPECT_FALSE(status_is_directory(status));
  }
  stack_guard_set(0);
  file_status status{};
  EXPECT_EQ(dos_stat("dir", &status), 0);
}

}  // namespace
