// Removing runs whose entries are not each named may remove whole
// directories ahead of the walk on other threads. Driven as the tree walk
// drives the services, such a run must answer every call, and leave the tree,
// exactly as the same run that names each entry (which removes nothing
// ahead of the walk on another thread), on trees holding what workers must
// leave alone: names the walk cannot spell, read-only directories, directories
// others may change, trees deeper than the workers go. (A build with
// KAVRIN_EAGER_WORKERS hands out every subdirectory at once to two workers
// with room for two nodes, so that these small trees reach every path: a
// node taken back, one waited for, one left for want of room.)
#include "platform/files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/error_code.h"
#include "platform/host_files.h"
#include "platform/interruption.h"
#include "platform/posix/in_child.h"
#include "platform/scratch_dir.h"


namespace {


std::string code_text(int result) {
  return result == 0 ? "ok" : std::to_string(result) + "/" + std::to_string(error_code);
}

// Every call the walk made that failed, and every path it visited, in order.
struct walk_log {
  std::vector<std::string> lines;
};

// Called with a path as the walk comes to it ("visit"), and with a
// directory's path just before the walk searches it ("search").
using walk_hook = std::function<void(const std::string& path, const char* moment)>;

void walk(const std::string& path, walk_log* log, const walk_hook& hook = nullptr) {
  log->lines.push_back(path);
  if (hook) hook(path, "visit");
  file_status status{};
  if (int r = dos_stat(path.c_str(), &status); r != 0) {
    log->lines.push_back("  stat failed " + code_text(r));
    return;
  }
  if (!status_is_directory(status)) {
    dos_chmod(path.c_str(), 0x180);
    if (int r = dos_unlink(path.c_str()); r != 0) log->lines.push_back("  unlink failed " + code_text(r));
    return;
  }
  if (int r = dos_stat(path.c_str(), &status); r != 0 || !status_is_directory(status)) {
    log->lines.push_back("  listing stat failed " + code_text(r));
    return;
  }
  if (hook) hook(path, "search");
  std::string pattern = path + "\\*.*";
  for (char& c : pattern)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  find_record record;
  std::vector<std::string> names;
  int r = find_first(pattern.c_str(), find_attributes, &record);
  for (; r == 0; r = find_next(&record)) names.push_back(record.name);
  if (r != find_no_more) {
    log->lines.push_back("  search failed " + code_text(r));
    find_close(&record);
    return;
  }
  for (const std::string& name : names)
    if (name != "." && name != "..") walk(path + "\\" + name, log, hook);
  find_close(&record);
  dos_chmod(path.c_str(), 0x180);
  if (int rr = dos_rmdir(path.c_str()); rr != 0) log->lines.push_back("  rmdir failed " + code_text(rr));
}

int open_descriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++count;
    closedir(d);
  }
  return count;
}


class WorkersTest : public ScratchDirTest {
 protected:
  // A removing run of the operand t: its log, then the tree left in the
  // scratch directory, then whether it closed every handle it opened.
  static std::string removal_of_t(bool each_entry_named, const walk_hook& hook = nullptr) {
    const int before = open_descriptors();
    dos_declare_run(file_run::remove, each_entry_named);
    walk_log log;
    dos_typed_spelling("t");
    walk("T", &log, hook);
    files_finish();
    std::string text;
    for (const std::string& line : log.lines) text += line + "\n";
    text += "-- left:\n" + joined_lines(tree_snapshot("."));
    if (open_descriptors() != before) text += "-- handles left open\n";
    return text;
  }


 public:
  // Many subdirectories, so that the workers are ahead of the walk, some of
  // them with subdirectories of their own.
  static void wide_tree(int directories) {
    make_dir("t");
    for (int i = 0; i < directories; ++i) {
      const std::string d = "t/d" + std::to_string(10 + i);
      make_dir(d);
      for (int f = 0; f < 3; ++f) make_file(d + "/f" + std::to_string(f), f == 1 ? 0444 : 0644);
      if (i % 3 == 0) {
        make_dir(d + "/inner");
        make_file(d + "/inner/x");
        make_dir(d + "/inner/deeper");
        make_file(d + "/inner/deeper/y", 0444);
      }
    }
  }
};

struct tree_case {
  const char* name;
  bool unprivileged;  // run as 65534 on a tree it owns (root ignores permissions)
  std::function<void()> build;
};

// Builds each case afresh, runs the named removal once and the unnamed one
// several times (the threads meet the walk at other points each time), and
// wants the same text from every run.
TEST_F(WorkersTest, RemovalAheadAnswersAndLeavesWhatThePlainRemovalDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "the trees hold entries of two owners: needs root to build";
  const tree_case cases[] = {
      {"wide tree", false, [] { WorkersTest::wide_tree(14); }},
      {"a tree found large only below its top", false,
       [] {
         // The top alone is too small to start workers for; its first
         // subdirectory is not, and the rest of the top goes to them then.
         WorkersTest::wide_tree(14);
         for (int f = 0; f < 80; ++f) make_file("t/d10/many" + std::to_string(f));
       }},
      {"a tree found large only two levels below its top", false,
       [] {
         // Both levels above go to the workers then, each from the entry
         // after the one the walk is in.
         WorkersTest::wide_tree(14);
         make_dir("t/d10/later");
         make_file("t/d10/later/z");
         for (int f = 0; f < 80; ++f) make_file("t/d10/inner/many" + std::to_string(f));
       }},
      {"a name the walk cannot spell", false,
       [] {
         WorkersTest::wide_tree(8);
         make_file("t/d12/a\\b");
         make_dir("t/d13/inner/c?d");
       }},
      {"subdirectories of every kind of entry", false,
       [] {
         WorkersTest::wide_tree(8);
         ASSERT_EQ(symlink("../d11", "t/d13/link"), 0);
         ASSERT_EQ(mkfifo("t/d14/fifo", 0644), 0);
         ASSERT_EQ(link("t/d14/f0", "t/d16/hard"), 0);
       }},
      {"a directory others may change", false,
       [] {
         WorkersTest::wide_tree(8);
         ASSERT_EQ(chmod("t/d13", 0777), 0);
         ASSERT_EQ(chmod("t/d16/inner", 0775), 0);
       }},
      {"deeper than the workers go", false,
       [] {
         WorkersTest::wide_tree(6);
         std::string d = "t/d12";
         for (int level = 0; level < 80; ++level) {
           d += "/n";
           make_dir(d);
           make_file(d + "/f");
         }
       }},
      {"read-only directories of this user's", true,
       [] {
         WorkersTest::wide_tree(8);
         ASSERT_EQ(chmod("t/d12", 0555), 0);
         ASSERT_EQ(chmod("t/d13/inner", 0555), 0);
         ASSERT_EQ(chmod("t/d15", 0500), 0);
         ASSERT_EQ(chmod("t/d16/inner/deeper", 0), 0);
       }},
      {"more subdirectories than a worker makes nodes of at once", true,
       [] {
         // The walk is busy in d10 and among the files of t while a worker
         // lists d11, whose subdirectories it makes into nodes a window at a
         // time; some of them, early and late, hold what stays.
         WorkersTest::wide_tree(4);
         for (int f = 0; f < 200; ++f) make_file("t/d10/f" + std::to_string(100 + f));
         for (int f = 0; f < 70; ++f) make_file("t/g" + std::to_string(100 + f));
         for (int i = 0; i < 90; ++i) {
           const std::string d = "t/d11/s" + std::to_string(100 + i);
           make_dir(d);
           make_file(d + "/x");
           if (i % 4 == 1) {
             make_dir(d + "/in");
             make_file(d + "/in/y");
           }
           if (i % 29 == 7) {
             ASSERT_EQ(chmod(d.c_str(), 0555), 0);
           }
           if (i % 29 == 20) make_file(d + "/a\\b");
           if (i % 31 == 12) {
             ASSERT_EQ(chmod((d + "/x").c_str(), 0444), 0);
           }
         }
       }},
      {"directories of another owner", true,
       [] {
         WorkersTest::wide_tree(8);
         make_dir("t/d12/roots");  // stays root's, with a file of its own
         make_file("t/d12/roots/kept");
         make_dir("t/d16/inner/open", 0777);
       }},
  };
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  for (const tree_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run_once = [&](bool named, std::string* text) {
      start_afresh();
      c.build();
      if (c.unprivileged) {
        ASSERT_TRUE(give_to_nobody("t", "roots"));  // root's entries stay root's
        ASSERT_EQ(chown(".", nobody, nobody), 0);
      }
      *text = in_child([named] { return removal_of_t(named); }, c.unprivileged);
      ASSERT_EQ(chown(".", 0, 0), 0);
    };
    std::string plain;
    ASSERT_NO_FATAL_FAILURE(run_once(true, &plain));
    ASSERT_NE(plain.find("-- left:"), std::string::npos) << plain;
    for (int round = 0; round < 3; ++round) {
      std::string ahead;
      ASSERT_NO_FATAL_FAILURE(run_once(false, &ahead));
      EXPECT_EQ(ahead, plain) << "round " << round;
    }
  }
}

// The walk comes to subdirectories it then cannot search: each is moved away
// by someone else just before its search. Nodes workers listed of them are
// never released by a removal, so a worker's window of nodes stays full and
// the subdirectories after it are the walk's own. Every subdirectory holds a
// name the walk cannot spell, so no worker removes anything in it and what is
// moved away is the same whoever got there first. So that the walk finds the
// nodes listed, it comes to each of these subdirectories only once something
// has read it (its access time moves past an old one), or after a while: how
// long that takes changes only which way the run goes, never what it leaves.
TEST_F(WorkersTest, SubdirectoriesPastAFullWindowAreTheWalksOwn) {
  const auto build = [] {
    make_dir("t");
    make_dir("moved");
    for (int f = 0; f < 70; ++f) make_file("t/f" + std::to_string(100 + f));
    for (const char* top : {"t/a", "t/b"}) {
      // Whichever the walk comes to second is a worker's node.
      make_dir(top);
      for (int i = 0; i < 40; ++i) {
        const std::string d = std::string(top) + "/s" + std::to_string(100 + i);
        make_dir(d);
        make_file(d + "/x");
        make_file(d + "/a\\b");
        const struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(utimensat(AT_FDCWD, d.c_str(), times, 0), 0);
      }
    }
  };
  // More than a window of them in each of a and b, the first ones the walk
  // comes to.
  constexpr int moved_per_directory = 34;
  const auto removal = [](bool named) {
    std::map<std::string, int> moved;
    long waiting_left_ms = 1500;
    const walk_hook hook = [&](const std::string& path, const char* moment) {
      std::string host = path;
      for (char& c : host) {
        if (c == '\\') c = '/';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (std::count(host.begin(), host.end(), '/') != 2 || host.find("/s") == std::string::npos) return;
      const std::string parent = host.substr(0, host.rfind('/'));
      if (moved[parent] >= moved_per_directory) return;
      if (std::string(moment) == "visit") {
        struct stat st;
        for (int ms = 0; !named && ms < 300 && waiting_left_ms > 0 && stat(host.c_str(), &st) == 0 &&
                         st.st_atime == 1000000000;
             ++ms, --waiting_left_ms)
          usleep(1000);
        return;
      }
      ++moved[parent];
      std::string to = host.substr(2);
      std::replace(to.begin(), to.end(), '/', '-');
      to = "moved/" + to;
      if (rename(host.c_str(), to.c_str()) != 0) moved[parent] = 1000;  // shows in the tree left
    };
    return removal_of_t(named, hook);
  };
  start_afresh();
  ASSERT_NO_FATAL_FAILURE(build());
  const std::string plain = in_child([&] { return removal(true); }, false);
  ASSERT_NE(plain.find("moved/a-s1"), std::string::npos) << plain;
  ASSERT_NE(plain.find("search failed"), std::string::npos) << plain;
  // The walk searched the rest itself.
  std::size_t searched = 0;
  for (std::size_t at = plain.find("\\x\n"); at != std::string::npos; at = plain.find("\\x\n", at + 1)) ++searched;
  ASSERT_EQ(searched, 2u * (40 - moved_per_directory)) << plain;
  for (int round = 0; round < 3; ++round) {
    start_afresh();
    ASSERT_NO_FATAL_FAILURE(build());
    EXPECT_EQ(in_child([&] { return removal(false); }, false), plain) << "round " << round;
  }
}

// However the names change meanwhile, no work of the run lands outside the
// tree: a subdirectory swapped for a link to a directory outside, after the
// walk has listed its parent, is never followed.
TEST_F(WorkersTest, SubdirectorySwappedForALinkIsNeverFollowed) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    start_afresh();
    wide_tree(8);
    make_dir("outside");
    make_file("outside/keep1");
    make_file("outside/keep2");
    make_dir("outside/sub");
    make_file("outside/sub/keep3");
    const std::string before = joined_lines(tree_snapshot("outside"));
    dos_declare_run(file_run::remove, false);
    dos_typed_spelling("t");
    file_status status{};
    ASSERT_EQ(dos_stat("T", &status), 0);
    ASSERT_EQ(dos_stat("T", &status), 0);
    find_record record;
    std::vector<std::string> names;
    int r = find_first("t\\*.*", find_attributes, &record);
    for (; r == 0; r = find_next(&record)) names.push_back(record.name);
    ASSERT_EQ(r, find_no_more);
    // Each round swaps another one: the workers may be anywhere by now.
    const std::string victim = "t/d" + std::to_string(11 + round);
    if (rename(victim.c_str(), "moved") == 0) {
      ASSERT_EQ(symlink("../outside", victim.c_str()), 0);
    }
    walk_log log;
    for (const std::string& name : names)
      if (name != "." && name != "..") walk("T\\" + name, &log);
    find_close(&record);
    files_finish();
    EXPECT_EQ(joined_lines(tree_snapshot("outside")), before);
  }
}

// A stop ends the workers with the walk: the process dies by the signal,
// nothing outside the tree is touched, and the entries the walk removed
// itself before the stop are gone.
TEST_F(WorkersTest, StopEndsTheWorkersWithTheWalk) {
  wide_tree(12);
  make_dir("outside");
  make_file("outside/keep");
  const std::string report = in_child(
      [] {
        std::signal(SIGTERM, SIG_DFL);
        interruption_startup();
        dos_declare_run(file_run::remove, false);
        dos_typed_spelling("t");
        walk_log log;
        file_status status{};
        if (dos_stat("T", &status) != 0 || dos_stat("T", &status) != 0) return std::string("no status");
        find_record record;
        std::vector<std::string> names;
        int r = find_first("t\\*.*", find_attributes, &record);
        for (; r == 0; r = find_next(&record)) names.push_back(record.name);
        for (const std::string& name : names) {
          if (name == "." || name == "..") continue;
          walk("T\\" + name, &log);
          if (name == "d11") raise(SIGTERM);  // the next call stops the run
        }
        return std::string("never stopped");
      },
      false);
  EXPECT_EQ(report, " [signal " + std::to_string(SIGTERM) + "]");
  struct stat st;
  EXPECT_NE(lstat("t/d10", &st), 0) << "removed by the walk before the stop";
  EXPECT_NE(lstat("t/d11", &st), 0) << "removed by the walk before the stop";
  EXPECT_EQ(lstat("outside/keep", &st), 0);
  EXPECT_EQ(lstat("t", &st), 0);
}


// A read-only directory a worker opened up, entered by the walk while nodes
// below it were still to be made (more subdirectories than a worker's
// window): the walk takes the opening up over, and a stop while it is
// inside puts the directory back with the walk's own, as the plain walk puts
// back a directory it opened up and had not finished. (Had the walk come
// first, it would have opened the directory up itself: the same end.)
TEST_F(WorkersTest, ADirectoryAWorkerOpenedUpIsPutBackWhenTheRunStopsInsideIt) {
  make_dir("t");
  for (int f = 0; f < 70; ++f) make_file("t/g" + std::to_string(100 + f), 0444);
  for (const char* d : {"t/d10", "t/d11", "t/d12"}) {
    make_dir(d);
    for (int f = 0; f < 5; ++f) make_file(std::string(d) + "/f" + std::to_string(f), 0444);
  }
  for (int i = 0; i < 40; ++i) {
    const std::string d = "t/d11/s" + std::to_string(100 + i);
    make_dir(d);
    make_file(d + "/x", 0444);
    ASSERT_EQ(chmod(d.c_str(), 0555), 0);
  }
  for (const char* d : {"t/d10", "t/d11", "t/d12", "t"}) ASSERT_EQ(chmod(d, 0555), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_TRUE(give_to_nobody("t"));
    ASSERT_EQ(chmod(".", 0755), 0);
  }
  const std::map<std::string, mode_t> before = [] {
    std::map<std::string, mode_t> modes{{"t", mode_of("t")}};
    for (const std::string& line : tree_snapshot("t")) {
      const std::size_t slash = line.find("/ ");
      if (slash != std::string::npos)
        modes["t/" + line.substr(0, slash)] = static_cast<mode_t>(std::stoul(line.substr(slash + 2), nullptr, 8));
    }
    return modes;
  }();
  const walk_hook hook = [](const std::string& path, const char* moment) {
    if (std::string(moment) != "visit") return;
#ifndef KAVRIN_PLAIN_PLANNER
    // So that a worker has opened it up first: the walk comes once its
    // first file is gone, or after a while (then it is the walk's alone).
    if (path == "T\\d11") {
      for (int ms = 0; ms < 3000 && access("t/d11/f0", F_OK) == 0; ++ms) usleep(1000);
    }
#endif
    if (path == "T\\d11\\s120") raise(SIGTERM);  // the next call stops the run
  };
  const std::string report = in_child(
      [&] {
        std::signal(SIGTERM, SIG_DFL);
        interruption_startup();
        return removal_of_t(false, hook);
      },
      root);
  EXPECT_EQ(report, " [signal " + std::to_string(SIGTERM) + "]");
  EXPECT_FALSE(exists("t/d10")) << "removed by the walk before the stop";
  EXPECT_FALSE(exists("t/d11/f0"));
  ASSERT_TRUE(exists("t/d11")) << "the walk was inside it";
  ASSERT_EQ(before.size(), 44u);
  for (const auto& [dir, mode] : before)
    if (exists(dir)) {
      EXPECT_EQ(mode_of(dir), mode) << dir << " keeps permissions it did not have";
    }
}

}  // namespace
