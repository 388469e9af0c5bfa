// Random trees for the differential test: each case follows from its seed
// alone, is built by replaying steps so that two copies come out the same, and
// is read back as sorted text lines that can be compared and shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace diff {

// splitmix64: the same numbers from the same seed with any standard library
// (the <random> distributions are not specified bit for bit).
class random_source {
 public:
  explicit random_source(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  std::size_t below(std::size_t n);  // 0 <= result < n, n > 0
  bool percent(unsigned p) { return below(100) < p; }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

 private:
  std::uint64_t state_;
};

// One step of making a tree. Paths are relative to the copy's top directory,
// which holds the tree "t" and the outside directory "o".
struct build_step {
  enum kind_type { directory, file, symlink, fifo, socket, hard_link, owner, permissions };
  kind_type kind;
  std::string path;
  std::string target;  // a link's text, or the existing path a hard link joins
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A whole case: the steps that build it, and a run of kavrin from inside "t".
struct test_case {
  std::vector<build_step> steps;
  std::vector<std::string> args;  // not counting argv[0]
  std::string input;              // standard input (the names for -f -)
};

// With read_only, the trees are read-only ones (directories 0555, files 0444,
// some of other modes) of the user's, mostly removed without naming each entry.
test_case make_case(std::uint64_t seed, bool read_only = false);

// Replays the steps under top, an existing directory. Throws on a failed step.
void build(const std::string& top, const std::vector<build_step>& steps);

// One line for top itself and one for every entry below it, parents before
// their entries, names in bytewise order: path, type, permission bits, link
// count, owner and a symbolic link's text. Nothing in it depends on inode
// numbers or on the order the host lists a directory in.
std::vector<std::string> tree_state(const std::string& top);

// Removes path and everything below it, whatever the modes. Makes no
// allocation and uses only async-signal-safe calls, so that a signal handler
// may clean up with it.
void remove_all(const char* path);

// The bytes with everything outside printable ASCII as \xHH (and \r, \t).
std::string printable(const std::string& bytes);

}  // namespace diff
