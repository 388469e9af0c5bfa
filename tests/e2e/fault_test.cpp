// The built program under hostile conditions: entries that vanish while the
// walk runs, a directory whose reading fails, more levels than open files, a
// directory of a million entries, a refused directory of many files, and
// names files with NUL bytes, blank or comment-only content and huge lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using namespace std::string_literals;
using e2e::run_kavrin;
using e2e::temp_tree;
using e2e::joined;
using e2e::snapshot;
using e2e::announced;
using e2e::in;
using e2e::octal;

const std::string please_wait = e2e::crlf("Please wait...\n");


// The start of a long output, for a failure message that stays readable
// when the paths are thousands of bytes long.
std::string head(const std::string& out) {
  std::string text = out.substr(0, 400);
  for (auto& c : text)
    if (c == '\r') c = ' ';
  return text + (out.size() > 400 ? "... (" + std::to_string(out.size()) + " bytes)" : "");
}


// Every entry below the root with its permission bits, e.g. "t/=0755 t/a=0444".
std::string state_of(const temp_tree& t) {
  std::string text;
  for (const auto& [entry, mode] : t.modes()) text += (text.empty() ? "" : " ") + entry + "=" + octal(mode);
  return text;
}


// A place no run may reach. Its root is writable for -r, so that a stray
// removal would succeed and show, and 0575 otherwise, so that a stray
// attribute change would show; so are its files' modes (0464).
void fill_outside(temp_tree& outside, bool removing) {
  outside.file("keep", "keep me", 0464);
  outside.file("ro", "read-only", 0444);
  outside.mkdir("sub", 0755);
  outside.file("sub/inner", "inner", 0464);
  outside.chmod("sub", 0575);
  outside.chmod("", removing ? 0755 : 0575);
}

// ------------------------------------------------- entries that vanish

// t is the operand; keep is its sibling and must come through untouched.
void make_vanishing_fixture(temp_tree& t) {
  t.mkdir("keep");
  t.file("keep/k", "k", 0444);
  t.mkdir("keep/sub");
  t.file("keep/sub/k2", "k2", 0444);
  t.mkdir("t");
  for (const char* f : {"t/a", "t/b", "t/c", "t/z"}) t.file(f, f, 0444);
  t.mkdir("t/d");
  t.file("t/d/e", "e", 0444);
  t.file("t/d/f", "f", 0444);
  t.mkdir("t/g");
  t.file("t/g/h", "h", 0444);
  t.file("t/g/i", "i", 0444);
}

const std::string keep_state = "keep/=0755 keep/k=0444 keep/sub/=0755 keep/sub/k2=0444";

// Another party deletes part of the tree once the walk has read a
// directory and before it acts on anything in it, however the host orders
// the entries and whatever the file services do ahead of the walk. What the
// walk had listed and then finds gone is reported once as not found; what
// vanished before the walk listed its directory (t/g/i) is never known to it
// and not reported; everything else is dealt with.
TEST(Faults, EntriesRemovedDuringTheWalkAreReportedOnceAndNothingElseIsLost) {
  struct row {
    std::string what;
    std::string read;    // the directory whose reading ends just before the removal
    std::string remove;  // what is removed then
    std::vector<std::string> options;
    std::vector<std::string> reports;
    std::string left;
  };
  const std::vector<row> rows = {
      {"listed entries of t vanish", "t", "t/c:t/d:t/g/i", {"-r"},
       {"T\\c: No such file or directory", "T\\d: No such file or directory"},
       keep_state},
      {"listed entries of t vanish", "t", "t/c:t/d:t/g/i", {},
       {"T\\c: No such file or directory", "T\\d: No such file or directory"},
       keep_state + " t/=0755 t/a=0644 t/b=0644 t/g/=0755 t/g/h=0644 t/z=0644"},
      // The directory the walk is inside goes, with its listed entries: each
      // entry is reported, and so is the directory's own removal.
      {"the directory being walked vanishes", "d", "t/d", {"-r"},
       {"T\\d\\e: No such file or directory", "T\\d\\f: No such file or directory",
        "T\\d: No such file or directory"},
       keep_state},
      // Without -r the directory only gets an attribute change, whose
      // failure is never reported.
      {"the directory being walked vanishes", "d", "t/d", {},
       {"T\\d\\e: No such file or directory", "T\\d\\f: No such file or directory"},
       keep_state + " t/=0755 t/a=0644 t/b=0644 t/c=0644 t/g/=0755 t/g/h=0644 t/g/i=0644 t/z=0644"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what + ", options '" + joined(row.options) + "'");
    temp_tree t;
    make_vanishing_fixture(t);
    temp_tree marks;
    e2e::run_options run = in(t);
    run.preload_shim = true;
    run.env = {"KAVRIN_SHIM_ACT_WHEN=read-end:" + row.read, "KAVRIN_SHIM_REMOVE=" + row.remove,
               "KAVRIN_SHIM_MARK=" + marks.path("removed")};
    std::vector<std::string> args = row.options;
    args.push_back("t");

    auto r = run_kavrin(args, run);

    ASSERT_TRUE(marks.exists("removed")) << "the removal never happened: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, announced(row.reports));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(state_of(t), row.left);
  }
}

// ------------------------------------------- a directory that fails to read

// Reading t/bad fails with EIO, on the first read or on the second (after the
// first has returned every entry). A partial listing is no listing: bad is
// reported once and left with its contents and modes, while its siblings are
// dealt with; under -r, t cannot go because bad is still in it.
TEST(Faults, DirectoryWhoseReadingFailsIsReportedOnceAndLeftInPlace) {
  const std::string bad_state = "t/bad/=0555 t/bad/x=0444 t/bad/y/=0755 t/bad/y/w=0444";
  struct row {
    std::string failing_call;
    std::vector<std::string> options;
    std::vector<std::string> reports;
    std::string left;
  };
  const std::vector<row> rows = {
      {"1", {"-r"}, {"T\\bad: unknown error -1", "T: Permission denied"}, "t/=0755 " + bad_state},
      {"2", {"-r"}, {"T\\bad: unknown error -1", "T: Permission denied"}, "t/=0755 " + bad_state},
      {"1", {}, {"T\\bad: unknown error -1"},
       "t/=0755 t/a=0644 " + bad_state + " t/z/=0755 t/z/q=0644"},
      {"2", {}, {"T\\bad: unknown error -1"},
       "t/=0755 t/a=0644 " + bad_state + " t/z/=0755 t/z/q=0644"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("read " + row.failing_call + " fails, options '" + joined(row.options) + "'");
    temp_tree t;
    t.mkdir("t");
    t.file("t/a", "a", 0444);
    t.mkdir("t/bad");
    t.file("t/bad/x", "x", 0444);
    t.mkdir("t/bad/y");
    t.file("t/bad/y/w", "w", 0444);
    t.chmod("t/bad", 0555);
    t.mkdir("t/z");
    t.file("t/z/q", "q", 0444);
    e2e::run_options run = in(t);
    run.preload_shim = true;
    run.env = {"KAVRIN_SHIM_FAIL_GETDENTS_IN=bad", "KAVRIN_SHIM_FAIL_GETDENTS_CALL=" + row.failing_call};
    std::vector<std::string> args = row.options;
    args.push_back("t");

    auto r = run_kavrin(args, run);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, announced(row.reports));
    EXPECT_EQ(state_of(t), row.left);
    EXPECT_TRUE(t.exists("t/bad/x") && t.read("t/bad/x") == "x");
  }
}

// ---------------------------------------- more levels than open files

// depth directories named "dd" below top, made and inspected relative to
// handles because the paths pass PATH_MAX. The bottom level holds the file
// BOTTOM (0644) and LINK, a symbolic link to link_target.
void build_chain(const temp_tree& t, const std::string& top, int depth, const std::string& link_target) {
  auto give_away = [](int dirfd, const char* name, mode_t mode) {
    if (e2e::can_drop_privileges() && fchownat(dirfd, name, e2e::nobody, e2e::nobody, AT_SYMLINK_NOFOLLOW) != 0)
      throw std::runtime_error("fchownat");
    if (mode && fchmodat(dirfd, name, mode, 0) != 0) throw std::runtime_error("fchmodat");
  };
  int fd = open(t.path(top).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (int level = 0; level < depth && fd >= 0; ++level) {
    int sub = -1;
    if (mkdirat(fd, "dd", 0755) == 0) {
      give_away(fd, "dd", 0755);
      sub = openat(fd, "dd", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    close(fd);
    fd = sub;
  }
  if (fd < 0) throw std::runtime_error("cannot build the chain");
  int file = openat(fd, "BOTTOM", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (file < 0 || symlinkat(link_target.c_str(), fd, "LINK") != 0) throw std::runtime_error("cannot end the chain");
  close(file);
  give_away(fd, "BOTTOM", 0644);
  give_away(fd, "LINK", 0);
  close(fd);
}

struct chain_state {
  int depth = 0;     // levels found below top
  int writable = 0;  // directories, top included, with any write bit
  std::string bottom_mode = "missing";
  std::string link = "missing";
};

chain_state inspect_chain(const temp_tree& t, const std::string& top) {
  chain_state s;
  int fd = open(t.path(top).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 0222)) ++s.writable;
  while (fd >= 0 && fstatat(fd, "dd", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    if (st.st_mode & 0222) ++s.writable;
    int sub = openat(fd, "dd", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = sub;
    ++s.depth;
  }
  if (fd >= 0 && fstatat(fd, "BOTTOM", &st, AT_SYMLINK_NOFOLLOW) == 0) s.bottom_mode = octal(st.st_mode & 07777);
  char target[4096];
  ssize_t n = fd >= 0 ? readlinkat(fd, "LINK", target, sizeof target) : -1;
  if (n >= 0) s.link.assign(target, static_cast<size_t>(n));
  if (fd >= 0) close(fd);
  return s;
}

// 2,000 levels with 256 open files: the walk cannot hold a handle for every
// level it is inside, and must still reach the bottom without resolving a
// path through the link it finds there.
TEST(Faults, ChainDeeperThanTheOpenFileLimitIsHandledWithoutFollowingItsLink) {
  constexpr int depth = 2000;
  for (const std::string option : {"-r", "-m0"}) {
    SCOPED_TRACE("option " + option);
    const bool removing = option == "-r";
    temp_tree outside;
    fill_outside(outside, removing);
    const auto before = snapshot(outside);
    temp_tree t;
    t.mkdir("chain");
    build_chain(t, "chain", depth, outside.root());
    ASSERT_EQ(inspect_chain(t, "chain").depth, depth);
    e2e::run_options run = in(t);
    run.ulimit_nofile = "256";

    auto r = run_kavrin({option, "chain"}, run);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == please_wait) << head(r.out);
    EXPECT_EQ(snapshot(outside), before) << head(r.out);
    if (removing) {
      EXPECT_FALSE(t.exists("chain"));
      continue;
    }
    auto after = inspect_chain(t, "chain");
    EXPECT_EQ(after.depth, depth);
    EXPECT_EQ(after.writable, 0);
    EXPECT_EQ(after.bottom_mode, "0444");
    EXPECT_EQ(after.link, outside.root());
  }
}

// ------------------------------------------------ a million entries

// Makes count empty files named 0, 1, 2, ... in rel, as uid 65534 when we are
// root, so that they belong to the tree's owner without a second call each.
void make_many_files(const temp_tree& t, const std::string& rel, int count) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (e2e::can_drop_privileges() && (setgid(e2e::nobody) != 0 || setuid(e2e::nobody) != 0)) _exit(1);
    int fd = open(t.path(rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) _exit(1);
    char name[16];
    for (int i = 0; i < count; ++i) {
      std::snprintf(name, sizeof name, "%d", i);
      if (mknodat(fd, name, S_IFREG | 0644, 0) != 0) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("cannot make the files");
}

// The directory's listing is held in memory while the walk goes through it:
// a name of at most 6 bytes and its NUL, one record of 16 bytes per entry in
// the platform, and the name again in the walk's block, about 30 bytes an
// entry, with growth by doubling at most doubling that: under 64 MiB for a
// million entries. Add a few MiB for the program and its buffers, and
// 128 MiB leaves room without hiding a per-entry cost of a hundred bytes or
// more (a fixed-size record per name). Measured: about 37 MiB; the sanitizer
// build, whose shadow memory and quarantine add some 50 MiB, stays under the
// bound too.
constexpr long rss_bound_kib = 128 * 1024;

// The peak is the program's own, taken at its exit by the test shim: wait4's
// figure also counts the copy of this process that the child was before it
// started kavrin, and in a sanitizer build of this suite that copy alone can
// pass 100 MiB.
TEST(SlowFaults, MillionEntryDirectoryIsListedAndRemovedWithBoundedMemory) {
  constexpr int count = 1000000;
  temp_tree t;
  t.mkdir("t");
  make_many_files(t, "t", count);
  e2e::run_options run = in(t);
  run.timeout_seconds = 600;
  run.preload_shim = true;
  run.env = {"KAVRIN_SHIM_PEAK_FILE=" + t.path("peak")};

  const auto start = std::chrono::steady_clock::now();
  auto r = run_kavrin({"-r", "-v", "t"}, run);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak_kib = t.exists("peak") ? std::stol(t.read("peak")) : -1;
  std::printf("[ measured ] %d entries: %.1f s, peak resident set %ld KiB (wait4: %ld KiB)\n", count,
              seconds, peak_kib, r.peak_rss_kib);
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(t.exists("t"));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), count + 1);
  // Every entry once, in bytewise order of the names, and the directory last.
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) names.push_back(std::to_string(i));
  std::sort(names.begin(), names.end());
  std::string expected;
  expected.reserve(r.out.size());
  for (const auto& name : names) expected += "T\\" + name + "\r\n";
  expected += "T\r\n";
  EXPECT_TRUE(r.out == expected) << "standard output differs: " << r.out.size() << " bytes, "
                                 << expected.size() << " expected; it begins\n"
                                 << head(r.out);
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, rss_bound_kib);
}

// --------------------------------------- a refused directory of many files

// t/u/locked is root's and 0555: uid 65534 can neither delete its files nor
// open it up. Each file's failure is reported once, then locked's, u's and
// t's; nothing in locked goes, everything else does, and the run ends. t and
// u are 0555 too, but uid 65534's: each is opened up to remove a file from it
// and tried again for its own removal, which still yields one report each.
// They end with owner write, as -r clears a directory's read-only attribute
// before it tries to remove it.
TEST(Faults, RefusedDirectoryOfManyFilesReportsEachFailureOnce) {
  REQUIRE_UNPRIVILEGED_RUNS();
  constexpr int count = 1025;
  temp_tree t;
  t.mkdir("t");
  t.file("t/a", "a", 0444);
  t.mkdir("t/u");
  t.file("t/u/b", "b", 0444);
  t.mkdir("t/u/locked");
  std::vector<std::string> reports;
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    t.file("t/u/locked/"s + name, name, 0644);
    reports.push_back("T\\u\\locked\\"s + name + ": Permission denied");
  }
  t.chmod("t/u/locked", 0555);
  t.chown("t/u/locked", 0, 0);
  t.chmod("t/u", 0555);
  t.chmod("t", 0555);
  for (const char* dir : {"T\\u\\locked", "T\\u", "T"}) reports.push_back(dir + ": Permission denied"s);
  e2e::run_options run = in(t);
  run.timeout_seconds = 120;

  auto r = run_kavrin({"-r", "t"}, run);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, announced(reports));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(t.exists("t/a"));
  EXPECT_FALSE(t.exists("t/u/b"));
  EXPECT_EQ(octal(t.mode("t/u/locked")), "0555");
  EXPECT_EQ(octal(t.mode("t/u")), "0755");
  EXPECT_EQ(octal(t.mode("t")), "0755");
  EXPECT_EQ(t.listing().size(), 2u + 1u + count);  // t/, t/u/, t/u/locked/ and every file
}

// ------------------------------------------------------------ names files

// Each case is read from a names file and from standard input alike.
TEST(Faults, NamesFilesWithNulBytesBlankLinesOrOnlyComments) {
  auto missing = [](const std::string& name) { return name + ": No such file or directory\r\n"; };
  struct row {
    std::string what;
    std::string content;
    std::string out;  // of 'kavrin -v -f ...'
    bool refused;     // then the names file is reported after out, status 1
  };
  const std::vector<row> rows = {
      // A line holding a NUL is refused whole, after the lines before it,
      // and nothing after it is read.
      {"NUL inside a line", "n1\0n2 n3\nn4\n"s, "", true},
      {"NUL at the start of a line", "\0n1\nn2\n"s, "", true},
      {"NUL in a long line", "n1\0"s + std::string(1020, 'x') + "n2 n3\nn4\n", "", true},
      {"NUL in a last line without newline", "n1\nn2\0n3"s, missing("n1"), true},
      {"NUL in a comment", "n1\n# c\0d\nn2\n"s, missing("n1"), true},
      {"last line without newline", "n1\nn2", missing("n1") + missing("n2"), false},
      {"only white space", " \t\n\r\n  \v\f \r \n\n\t", "", false},
      {"only comments", "# n1\n#n2\r\n#\n#", "", false},
  };
  for (const auto& row : rows) {
    for (bool from_stdin : {false, true}) {
      SCOPED_TRACE(row.what + (from_stdin ? " (standard input)" : " (names file)"));
      temp_tree t;
      t.file("list", row.content, 0644);
      e2e::run_options run = in(t);
      if (from_stdin) run.input = row.content;
      const std::string names = from_stdin ? "-" : "list";

      auto r = run_kavrin({"-v", "-f", names}, run);

      EXPECT_EQ(r.status, row.refused ? 1 : 0);
      EXPECT_EQ(r.out, row.out + (row.refused ? names + ": Invalid argument\r\n" : ""));
      EXPECT_EQ(r.err, "");
    }
  }
}

// One line of 1 MiB: 65,536 words of 15 bytes, each followed by a space (the
// last by the newline). It is read whole: the first 127 words are visited one
// by one and the 128th visit takes the rest of the line; no word is cut.
TEST(Faults, MebibyteNamesFileLineIsReadWhole) {
  constexpr int words = 65536;
  constexpr size_t period = 16;
  std::string line;
  for (int i = 0; i < words; ++i) {
    char word[period + 1];
    std::snprintf(word, sizeof word, "w%014d", i);
    line += word;
    line += i + 1 < words ? ' ' : '\n';
  }
  ASSERT_EQ(line.size(), 1u << 20);
  auto report = [](const std::string& name) { return name + ": No such file or directory\r\n"; };
  std::string expected = announced({});
  for (int i = 0; i < 127; ++i) expected += report(line.substr(i * period, period - 1));
  expected += report(line.substr(127 * period, line.size() - 127 * period - 1));

  for (bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "standard input" : "names file");
    temp_tree t;
    t.file("list", line, 0644);
    e2e::run_options run = in(t);
    if (from_stdin) run.input = line;

    auto r = run_kavrin({"-f", from_stdin ? "-" : "list"}, run);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), 129u);
    EXPECT_TRUE(r.out == expected) << "output differs from the 128 expected lines";
  }
}

// A path longer than the old 1,023-byte line buffer, whose first 1,023 bytes
// end in "/" and name a directory: only the file named is removed, never the
// directory that the cut-off piece named.
TEST(Faults, LongPathInANamesFileRemovesOnlyTheFileNamed) {
  const std::string a(255, 'a'), b(255, 'b'), c(255, 'c'), d(254, 'd');
  const std::string dir = a + "/" + b + "/" + c + "/" + d + "/";
  ASSERT_EQ(dir.size(), 1023u);
  temp_tree t;
  t.mkdir(a);
  t.mkdir(a + "/" + b);
  t.mkdir(a + "/" + b + "/" + c);
  t.mkdir(dir);
  t.file(dir + "victim.bak");
  t.file(dir + "precious");

  auto r = run_kavrin({"-r", "-f", "-"}, in(t, dir + "victim.bak\n"));

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, announced({}));
  EXPECT_FALSE(t.exists(dir + "victim.bak"));
  EXPECT_TRUE(t.exists(dir + "precious"));
}

// A names file saved with a UTF-8 byte-order mark: the mark is skipped at the
// very start of the file or of standard input, and is part of a name anywhere else.
TEST(Faults, ByteOrderMarkStartsANamesFile) {
  const std::string mark = "\xEF\xBB\xBF";
  for (bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "standard input" : "names file");
    temp_tree t;
    t.file("a");
    t.file("b");
    const std::string content = mark + "a\r\n" + mark + "b\r\n";
    t.file("list", content, 0644);
    e2e::run_options run = in(t);
    if (from_stdin) run.input = content;

    auto r = run_kavrin({"-r", "-f", from_stdin ? "-" : "list"}, run);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, announced({mark + "b: No such file or directory"}));
    EXPECT_FALSE(t.exists("a"));
    EXPECT_TRUE(t.exists("b"));
  }
}

// Looking for a byte-order mark waits for no more input than still matches
// it: a first name shorter than the mark is dealt with before the next arrives.
TEST(Faults, FirstNameOnAPipeIsNotHeldBackByTheMarkCheck) {
  temp_tree t;
  t.file("x");
  t.file("y");
  e2e::run_options run = in(t);
  run.timeout_seconds = 30;
  run.dialogue = [](const std::string& out, std::string* input) {
    if (input->empty()) {
      *input = "x\n";
      return false;
    }
    if (out.find("x\r\n") == std::string::npos) return false;
    *input += "y\n";
    return true;
  };

  auto r = run_kavrin({"-v", "-r", "-f", "-"}, run);

  EXPECT_FALSE(r.timed_out) << "the first name waited for more input";
  EXPECT_EQ(r.out, e2e::crlf("x\ny\n"));
  EXPECT_FALSE(t.exists("x"));
  EXPECT_FALSE(t.exists("y"));
}

}  // namespace
