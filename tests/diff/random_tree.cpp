// Random trees for the differential test: generation from a seed, building,
// reading back, removal.
#include "diff/random_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace diff {

// A splitmix64 step: the state moves on by a fixed odd constant and the result is a scrambled copy
// of it, so equal seeds give equal sequences. All of it is unsigned 64-bit arithmetic, where
// overflow wraps by definition.
std::uint64_t random_source::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Gives 0 to n - 1. Since n is a divisor here it must not be zero, so callers test a list for
// emptiness or know that it holds something.
std::size_t random_source::below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

namespace {

constexpr uid_t nobody = 65534;
// Entries made at depth 0, 1 or 2 may become directories, so the deepest contents are those fill()
// makes at depth 3, as in a/b/c/file.
constexpr std::size_t deepest = 3;  // directory levels below the tree's root

// Names, by the trouble they cause. Case twins are used together.
const std::vector<std::string> plain_names = {"a", "b", "c", "d1", "e.txt", "data", "Sub", "lib",
                                              "x.y.z", "z", "Mixed", "a b", "READ.ME", "n0"};
// Each set needs at least two names, because fill() takes the first two and perhaps more.
// same_but_case() folds ASCII letters only, so "ab\xe9" and "AB\xe9" are twins to it while
// "ab\xc9" is not.
const std::vector<std::vector<std::string>> twin_sets = {
    {"Foo", "foo", "FOO"}, {"build", "Build"},     {"readme", "README", "ReadMe"}, {"Lib", "lIB", "LIb"},
    {"x", "X"},            {"d", "D"},             {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", "\xc3\xa9T\xc3\xa9"},
    {"ab\xe9", "AB\xe9", "ab\xc9"}};
// Linux bars only '/' and the zero byte from a name, so wildcards and backslashes are ordinary
// bytes here, though a backslash is also one of the two separators spelled() writes.
const std::vector<std::string> odd_names = {"q?", "s*", "x\\y", "?", "*.*", "a\\", "\\b", "t?t"};
// Names that begin like "." and ".." without being them. The listing and removal loops compare the
// whole name, so "..." is treated as a normal entry.
const std::vector<std::string> dot_names = {".hidden", ".h", "..x", "...", ".a.b", "._"};
// The last literal is in two pieces because a hex escape takes in every hex digit after it: joined
// up, the B would become part of the escape.
const std::vector<std::string> high_names = {"\xe9t\xe9", "\xff", "caf\xc3\xa9", "\x80\x81", "A\xa0" "B"};

// Repeats make a value likelier.
const std::vector<mode_t> file_modes = {0644, 0644, 0644, 0444, 0444, 0600, 0000, 0755,
                                        0555, 0200, 0664, 0666, 04755, 0464};
// Some of these deny their owner listing (0300), some deny entering (0444, 0600), and 0000 denies
// both.
const std::vector<mode_t> dir_modes = {0755, 0755, 0755, 0755, 0000, 0300, 0444, 0444, 0555, 0555,
                                       0600, 0600, 0700, 0500, 0777, 0711, 02755, 02775, 01777, 0575};
// Every mode here has the owner's search bit, so the owner can always enter the tree, even where
// 0300 stops it from being listed.
const std::vector<mode_t> root_modes = {0755, 0755, 0755, 0755, 0755, 0555, 0700, 0500, 0300, 0711, 02775};
const std::vector<mode_t> special_modes = {0644, 0444, 0600, 0000, 0755};

// What the generator knows of the tree made so far; paths are relative to "t".
struct generator {
  generator(random_source& r, test_case& c) : rng(r), out(c) {}
  random_source& rng;
  test_case& out;
  std::vector<build_step> late;  // owners and modes, set once everything exists
  std::vector<std::string> files;                               // regular files, relative to the top
  std::vector<std::string> dirs = {""};                         // directories
  std::vector<std::pair<std::string, std::string>> dir_links;  // link to a directory, and that directory
  std::vector<std::string> entries;                             // everything
  // A wide tree: more directories, each holding more, so that a removing run
  // has several subdirectories per level to hand to other threads.
  bool wide = false;
  // The trees kavrin is picked for: nearly every directory 0555 and file
  // 0444, nearly all the user's own, and mostly removed without naming each
  // entry, so that other threads open directories up. (Unset, no extra draw
  // is made: every other case stays as its seed made it before.)
  bool read_only = false;

  mode_t dir_mode() { return read_only && rng.percent(80) ? 0555 : rng.pick(dir_modes); }
  mode_t file_mode() { return read_only && rng.percent(80) ? 0444 : rng.pick(file_modes); }

  void fill(const std::string& dir, std::size_t depth);
  void entry(const std::string& dir, const std::string& name, std::size_t depth);
  std::string link_text(const std::string& name, std::size_t depth, const std::string& link);
  void own(const std::string& top_path, bool is_dir);
  void make_outside();
  void make_shared();
  void make_operands();
  std::string spelled(const std::string& path);
};

// Folds A-Z to a-z and compares byte by byte; other bytes must be equal as they are. Given whole
// paths it folds each component, so Foo/a and foo/a match as well.
bool same_but_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What target means depends on the kind: the text of a symlink, the existing path for a hard link,
// the contents of a file. Other kinds leave it empty.
build_step step(build_step::kind_type kind, const std::string& path, const std::string& target = "") {
  build_step s;
  s.kind = kind;
  s.path = path;
  s.target = target;
  return s;
}

build_step owner_step(const std::string& path, uid_t uid, gid_t gid) {
  build_step s = step(build_step::owner, path);
  s.uid = uid;
  s.gid = gid;
  return s;
}

build_step mode_step(const std::string& path, mode_t mode) {
  build_step s = step(build_step::permissions, path);
  s.mode = mode;
  return s;
}

// An empty dir means the top of the tree, and the result then has no leading slash that would make
// it absolute.
std::string joined(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// A link at depth n sits in a directory n levels below "t", so this prefix leads back to "t": for
// a/b/link the depth is 2 and the text "../../".
std::string ups(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "../";
  return text;
}

void generator::own(const std::string& top_path, bool is_dir) {
  std::size_t r = rng.below(100);
  if (r < (read_only ? 95u : 80u)) late.push_back(owner_step(top_path, nobody, nobody));
  else if (r < 92 || !is_dir) late.push_back(owner_step(top_path, 0, 0));
  else late.push_back(owner_step(top_path, nobody, 0));  // a group nobody is not in
}

// Picks all the names of one directory first and then makes the entries, recursing through
// entry(). The names are distinct, since a second creation under the same name would fail in
// apply().
void generator::fill(const std::string& dir, std::size_t depth) {
  // The top gets 2 to 8 names, a lower directory 2 to 6 in a wide tree and 0 to 5 otherwise. The
  // minimum at the top matters: make_operands() picks from the top-level entries without testing
  // for none.
  std::size_t count = depth == 0 ? 2 + rng.below(7) : wide ? 2 + rng.below(5) : rng.below(6);
  std::set<std::string> used;
  std::vector<std::string> names;
  // The count is a minimum. With 3 wanted and 2 found, a set of three new twins brings the total
  // to 5.
  while (names.size() < count) {
    std::size_t r = rng.below(100);
    std::vector<std::string> chosen;
    if (r < 14) {
      const auto& twins = rng.pick(twin_sets);
      // Takes a leading part of the set, at least two names: a set of three yields 2 or 3, a set
      // of two always 2.
      chosen.assign(twins.begin(), twins.begin() + 2 + static_cast<long>(rng.below(twins.size() - 1)));
    } else if (r < 24) {
      chosen = {rng.pick(odd_names)};
    } else if (r < 34) {
      chosen = {rng.pick(dot_names)};
    } else if (r < 44) {
      chosen = {rng.pick(high_names)};
    } else {
      chosen = {rng.pick(plain_names)};
    }
    for (const auto& name : chosen)
      if (used.insert(name).second) names.push_back(name);
  }
  for (const auto& name : names) entry(dir, name, depth);
}

void generator::entry(const std::string& dir, const std::string& name, std::size_t depth) {
  const std::string rel = joined(dir, name);
  const std::string path = "t/" + rel;
  entries.push_back(rel);
  std::size_t r = rng.below(100);
  if (r < (wide ? 55u : 30u) && depth < deepest) {
    out.steps.push_back(step(build_step::directory, path));
    dirs.push_back(rel);
    fill(rel, depth + 1);
    own(path, true);
    late.push_back(mode_step(path, dir_mode()));
  } else if (r < 42) {
    out.steps.push_back(step(build_step::symlink, path, link_text(name, depth, rel)));
    own(path, false);
  } else if (r < 46) {
    out.steps.push_back(step(build_step::fifo, path));
    own(path, false);
    late.push_back(mode_step(path, rng.pick(special_modes)));
  } else if (r < 50) {
    out.steps.push_back(step(build_step::socket, path));
    own(path, false);
    late.push_back(mode_step(path, rng.pick(special_modes)));
  } else if (r < 60 && !files.empty()) {
    // The same file under another name: its mode and owner are the original's.
    out.steps.push_back(step(build_step::hard_link, path, rng.pick(files)));
  } else {
    out.steps.push_back(step(build_step::file, path, name));
    files.push_back(path);
    own(path, false);
    late.push_back(mode_step(path, file_mode()));
  }
}

// Dangling, to a directory or file of the tree, to the outside directory,
// or to itself; always relative, so that each copy's links stay in that copy.
std::string generator::link_text(const std::string& name, std::size_t depth, const std::string& link) {
  // The text is resolved from the directory holding the link, hence the ups(depth) prefix wherever
  // the target is named from "t".
  std::size_t r = rng.below(100);
  if (r < 15) return rng.percent(50) ? "missing" : "../gone/x";
  if (r < 45) {
    const std::string& target = rng.pick(dirs);
    dir_links.emplace_back(link, target);
    // The top of the tree has an empty name, which needs care: at depth 0 the text is empty and
    // becomes ".", at depth 2 it is "../../" and loses its last slash. For target "a" at depth 1
    // it is "../a".
    std::string text = ups(depth) + target;
    if (text.empty()) return ".";
    return text.back() == '/' ? text.substr(0, text.size() - 1) : text;
  }
  if (r < 60) {
    // Walks the files made so far and takes each with some chance, so earlier ones are likelier.
    // Those under "o/" are passed over. If none is taken, the link names its own name one
    // directory up, whether or not that exists.
    for (const auto& f : files)
      if (f.compare(0, 2, "t/") == 0 && rng.percent(30)) return ups(depth) + f.substr(2);
    return "../" + name;
  }
  // The extra "../" steps out of "t" itself: from t/a, at depth 1, the text "../../o/od" reaches
  // o/od beside the tree.
  if (r < 85) return ups(depth) + (rng.percent(50) ? "../o/od" : "../o/of");
  if (r < 92) return rng.percent(50) ? "." : "..";
  return name;  // a loop
}

// Beside the tree: what a run that leaves it would change. The modes show a
// change either way (0464 gains owner write or loses every write bit).
void generator::make_outside() {
  out.steps.push_back(step(build_step::directory, "o"));
  out.steps.push_back(step(build_step::file, "o/of", "outside"));
  out.steps.push_back(step(build_step::file, "o/ro", "outside"));
  out.steps.push_back(step(build_step::directory, "o/od"));
  out.steps.push_back(step(build_step::file, "o/od/in", "outside"));
  // Listed as files but not as entries: a hard link in the tree may share their inode, yet no
  // operand is drawn from them directly. They also mean that entry() has a file to link to from
  // the start.
  files.insert(files.end(), {"o/of", "o/ro"});
  for (const char* p : {"o", "o/of", "o/ro", "o/od", "o/od/in"})
    late.push_back(owner_step(p, nobody, nobody));
  late.push_back(mode_step("o/of", 0464));
  late.push_back(mode_step("o/ro", 0444));
  late.push_back(mode_step("o/od/in", 0464));
  late.push_back(mode_step("o/od", 0575));
  late.push_back(mode_step("o", 0755));
}

// A directory others may write to, owned by root, with its sticky bit: uid
// 65534 may remove its own entries there but not root's, so a tree holds
// something its user cannot remove, in a directory that is not read-only.
void generator::make_shared() {
  // The name "shared" is in none of the name lists, so this cannot collide with anything fill()
  // made at the top.
  out.steps.push_back(step(build_step::directory, "t/shared"));
  out.steps.push_back(step(build_step::file, "t/shared/mine", "mine"));
  out.steps.push_back(step(build_step::file, "t/shared/root's", "root's"));
  out.steps.push_back(step(build_step::directory, "t/shared/sub"));
  out.steps.push_back(step(build_step::file, "t/shared/sub/f", "f"));
  for (const char* p : {"shared", "shared/mine", "shared/root's", "shared/sub", "shared/sub/f"}) entries.push_back(p);
  // The tree is already filled when this runs, so no generated link points here; the directories
  // are added for make_operands() to choose from.
  dirs.insert(dirs.end(), {"shared", "shared/sub"});
  files.insert(files.end(), {"t/shared/mine", "t/shared/sub/f"});
  for (const char* p : {"t/shared/mine", "t/shared/sub", "t/shared/sub/f"})
    late.push_back(owner_step(p, nobody, nobody));
  late.push_back(owner_step("t/shared/root's", 0, 0));
  late.push_back(owner_step("t/shared", 0, 0));
  late.push_back(mode_step("t/shared", 01777));
}

// An operand as a user might type it: each component in some case, either
// separator, now and then a "./" before it, a separator doubled or trailing.
std::string generator::spelled(const std::string& path) {
  // The separator is chosen once for the whole operand, while the case is chosen anew for each
  // component.
  std::string text = rng.percent(8) ? "./" : "";
  const char sep = rng.percent(70) ? '/' : '\\';
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // Below 50 the component stays as it is, 50 to 64 makes it upper case, 65 to 79 lower case,
    // and from 80 each letter may flip by itself. So "Sub" can come out as "Sub", "SUB", "sub" or,
    // say, "sUb".
    std::size_t how = rng.below(100);
    for (char& c : part) {
      bool flip = how >= 80 && rng.percent(50);
      if ((how >= 50 && how < 65) || (flip && c >= 'a' && c <= 'z')) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      } else if ((how >= 65 && how < 80) || flip) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    text += part;
    if (end == path.size()) break;
    text += sep;
    if (rng.percent(5)) text += sep;
    start = end + 1;
  }
  if (rng.percent(8)) text += sep;
  return text;
}

void generator::make_operands() {
  const std::vector<std::string> missing = {"missing", "no/such", "Sub/missing", "FOO2", "*", "a?"};
  std::vector<std::string> chosen;
  // Entries that share their directory with a name equal but for case.
  std::vector<std::string> twinned;
  for (const auto& e : entries)
    for (const auto& other : entries)
      if (&e != &other && same_but_case(e, other)) {
        twinned.push_back(e);
        break;
      }
  auto any_operand = [&]() -> std::string {
    std::size_t r = rng.below(100);
    if (r < 30) {
      std::vector<std::string> top;
      for (const auto& e : entries)
        if (e.find('/') == std::string::npos) top.push_back(e);
      return rng.pick(top);
    }
    if (r < 48) return rng.pick(entries);
    if (r < 60 && dirs.size() > 1) return dirs[1 + rng.below(dirs.size() - 1)];
    if (r < 68 && !dir_links.empty()) {
      // Through a link to a directory of the tree, to something in that directory.
      const auto& [link, target] = rng.pick(dir_links);
      std::vector<std::string> inside;
      for (const auto& e : entries)
        if (target.empty() ? e.find('/') == std::string::npos
                           : e.compare(0, target.size() + 1, target + "/") == 0 &&
                                 e.find('/', target.size() + 1) == std::string::npos)
          inside.push_back(e.substr(target.empty() ? 0 : target.size() + 1));
      return inside.empty() ? link : link + "/" + rng.pick(inside);
    }
    if (r < 80 && !twinned.empty()) {
      // One of several names equal but for case, spelt if possible in a case
      // none of them has, so that the case-blind match decides.
      std::string name = rng.pick(twinned);
      const std::size_t from = name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1;
      for (int attempt = 0; attempt < 8; ++attempt) {
        for (std::size_t i = from; i < name.size(); ++i) {
          char& c = name[i];
          const bool upper = rng.percent(50);
          if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (std::find(entries.begin(), entries.end(), name) == entries.end()) break;
      }
      return name;
    }
    if (r < 92) return rng.pick(missing);
    return ".";
  };
  auto add = [&](std::vector<std::string>& to) {
    std::string operand = any_operand();
    to.push_back(operand);
    // A directory and something inside it, in either order.
    if (std::find(dirs.begin(), dirs.end(), operand) != dirs.end() && rng.percent(30)) {
      std::vector<std::string> below;
      for (const auto& e : entries)
        if (e.compare(0, operand.size() + 1, operand + "/") == 0) below.push_back(e);
      if (!below.empty()) {
        to.push_back(rng.pick(below));
        if (rng.percent(50)) std::swap(to[to.size() - 1], to[to.size() - 2]);
      }
    }
    // Given again: the same name may find another file now, or none.
    while (rng.percent(25)) to.push_back(to[rng.below(to.size())]);
  };

  const std::vector<std::string> operations = {"-r", "-r", "-r", "-m0", "-m0", "-m0x80", "-m0x80", ""};
  const std::vector<std::string> flags = {"", "", "-v", "-v", "-s"};
  std::string op = read_only && rng.percent(85) ? "-r" : rng.pick(operations);
  std::string flag = read_only ? rng.pick(std::vector<std::string>{"", "", "-s", "-v"}) : rng.pick(flags);
  if (rng.percent(50)) std::swap(op, flag);
  for (const auto& o : {op, flag})
    if (!o.empty()) out.args.push_back(o);
  const bool names_on_input = rng.percent(20);
  if (names_on_input) {
    if (rng.percent(50)) out.args.insert(out.args.end(), {"-f", "-"});
    else out.args.push_back("-f-");
  }

  std::size_t count = names_on_input ? rng.below(3) : 1 + rng.below(4);
  while (chosen.size() < count) add(chosen);
  for (const auto& c : chosen) out.args.push_back(spelled(c));

  if (!names_on_input) return;
  // Names as written in a names file: several to a line, any line end, now
  // and then a comment line, the last line perhaps without its newline.
  std::vector<std::string> words;
  std::size_t word_count = 1 + rng.below(5);
  while (words.size() < word_count) add(words);
  const std::string newline = rng.percent(30) ? "\r\n" : "\n";
  std::size_t on_line = 0;
  for (const auto& w : words) {
    if (on_line == 0 && rng.percent(15)) out.input += "# " + w + newline;
    out.input += spelled(w);
    ++on_line;
    if (on_line < 3 && rng.percent(40)) {
      out.input += rng.percent(50) ? " " : "\t";
    } else {
      out.input += newline;
      on_line = 0;
    }
  }
  if (rng.percent(20) && !out.input.empty() && out.input.back() == '\n') {
    out.input.pop_back();
    if (!out.input.empty() && out.input.back() == '\r') out.input.pop_back();
  }
}

// Reads errno, so it has to be called before any other call can overwrite the failing call's
// value.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A unix socket in the directory dirfd names: bound by a name relative to it,
// so that a deep tree cannot exceed the socket path limit.
void make_socket(int top, const std::string& path) {
  // Sockets are only made below "t/", so the path has a slash to split at.
  std::size_t slash = path.rfind('/');
  std::string parent = path.substr(0, slash), name = path.substr(slash + 1);
  sockaddr_un address{};
  // A name that fills sun_path is refused too: the zeroed address must keep one zero byte after
  // the copied name.
  if (name.size() >= sizeof address.sun_path) throw std::runtime_error("socket name too long: " + path);
  int dir = openat(top, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || here < 0) fail("open around " + path);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  // bind() takes no directory descriptor, so the working directory is moved for the call. That is
  // shared by the whole process: no other thread may use relative paths meanwhile, and the move
  // back below happens even when the bind failed.
  bool made = s >= 0 && fchdir(dir) == 0 &&
              bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // The move back and the closes may change errno, so the bind error is kept for the message.
  int saved = errno;
  if (fchdir(here) != 0) fail("fchdir back from " + path);
  if (s >= 0) close(s);
  close(dir);
  close(here);
  errno = saved;
  if (!made) fail("bind " + path);
}

// Carries out one step relative to the open directory top and throws on failure. Directories start
// as 0700 and files as 0600, so the tree can still be filled before the permission steps give the
// final modes.
void apply(int top, const build_step& step) {
  const char* p = step.path.c_str();
  switch (step.kind) {
    case build_step::directory:
      if (mkdirat(top, p, 0700) != 0) fail("mkdir " + step.path);
      return;
    case build_step::file: {
      // O_EXCL turns a name that already exists into an error instead of reusing the file.
      int fd = openat(top, p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) fail("create " + step.path);
      ssize_t n = write(fd, step.target.data(), step.target.size());
      close(fd);
      if (n != static_cast<ssize_t>(step.target.size())) fail("write " + step.path);
      return;
    }
    case build_step::symlink:
      if (symlinkat(step.target.c_str(), top, p) != 0) fail("symlink " + step.path);
      return;
    case build_step::fifo:
      if (mkfifoat(top, p, 0600) != 0) fail("mkfifo " + step.path);
      return;
    case build_step::socket:
      make_socket(top, step.path);
      return;
    case build_step::hard_link:
      if (linkat(top, step.target.c_str(), top, p, 0) != 0) fail("link " + step.path);
      return;
    case build_step::owner:
      // Without AT_SYMLINK_NOFOLLOW the owner of a link's target would change, perhaps outside the
      // tree.
      if (fchownat(top, p, step.uid, step.gid, AT_SYMLINK_NOFOLLOW) != 0) fail("chown " + step.path);
      return;
    case build_step::permissions:
      if (fchmodat(top, p, step.mode, 0) != 0) fail("chmod " + step.path);
      return;
  }
}

std::string octal(mode_t mode) {
  char text[16];
  // The mask keeps setuid, setgid and sticky along with the nine permission bits: 04755 prints as
  // 4755, 0644 as 0644.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "dir";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "link";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  return "other";
}

// One line for each entry, such as "e.txt file 0644 links=1 owner=65534:65534". Sizes, times and
// contents are not in it, so trees that differ only in those give equal lines.
std::string describe(const std::string& shown, const struct stat& st, const std::string& link) {
  std::string line = printable(shown) + " " + kind_of(st.st_mode) + " " + octal(st.st_mode) +
                     " links=" + std::to_string(st.st_nlink) + " owner=" + std::to_string(st.st_uid) + ":" +
                     std::to_string(st.st_gid);
  if (S_ISLNK(st.st_mode)) line += " -> " + printable(link);
  return line;
}

void read_back(int dir, const std::string& rel, std::vector<std::string>& lines) {
  std::vector<std::string> names;
  // closedir() also closes the descriptor it was given, so the stream gets a duplicate and dir
  // stays open for the calls below.
  int listing = dup(dir);
  DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
  if (!d) fail("list " + rel);
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
  for (const auto& n : names) {
    const std::string path = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("stat " + path);
    std::string link;
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t len = readlinkat(dir, n.c_str(), buf, sizeof buf);
      if (len < 0) fail("readlink " + path);
      link.assign(buf, static_cast<std::size_t>(len));
    }
    // An entry's line comes before those of its contents, and names are sorted within each
    // directory, so the order does not depend on how the file system lists them.
    lines.push_back(describe(S_ISDIR(st.st_mode) ? path + "/" : path, st, link));
    if (!S_ISDIR(st.st_mode)) continue;
    int sub = openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) fail("open " + path);
    read_back(sub, path, lines);
    close(sub);
  }
}

// Removal, for remove_all: only async-signal-safe calls, no allocation.
struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  // The length of this whole record, padding included; it is the only way to find the next one, as
  // names vary in length.
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

void remove_at(int parent, const char* name, int depth);

void remove_entries(int dir, int depth) {
  // The kernel writes records with 8-byte fields here, hence the alignment. Each level of the
  // recursion has its own buffer, and the depth limit in remove_at() bounds the stack this takes.
  alignas(8) char buf[4096];
  for (bool removed = true; removed;) {  // again from the start, in case removal hid an entry
    removed = false;
    if (lseek(dir, 0, SEEK_SET) != 0) return;
    for (;;) {
      long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        auto* e = reinterpret_cast<linux_dirent64*>(buf + at);
        // Advanced before the test for "." and "..", so that skipping them still moves on to the
        // next record.
        at += e->d_reclen;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        remove_at(dir, e->d_name, depth + 1);
        removed = true;
      }
    }
  }
}

void remove_at(int parent, const char* name, int depth) {
  // Tried first for every entry: it removes files and also symlinks themselves, never their
  // targets. On a directory it fails, and the rest of the function takes over.
  if (unlinkat(parent, name, 0) == 0) return;
  struct stat st;
  if (depth > 64 || fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  fchmodat(parent, name, 0700, 0);  // a directory, so no link is followed
  int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  remove_entries(dir, depth);
  close(dir);
  // Works only once the directory is empty. Failures are not reported here or above; what could
  // not be removed just stays.
  unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

test_case make_case(std::uint64_t seed, bool read_only) {
  random_source rng(seed);
  test_case c;
  generator g(rng, c);
  g.read_only = read_only;
  g.make_outside();
  c.steps.push_back(step(build_step::directory, "t"));
  g.wide = rng.percent(read_only ? 70 : 40);
  g.fill("", 0);
  if (rng.percent(25)) g.make_shared();
  // Now and then a root that is not the user's own, which the user can still enter.
  const bool root_owned = rng.percent(3);
  g.late.push_back(owner_step("t", root_owned ? 0u : nobody, root_owned ? 0u : nobody));
  g.late.push_back(mode_step("t", root_owned ? 0755u : read_only && rng.percent(80) ? 0555u : rng.pick(root_modes)));
  g.make_operands();
  c.steps.insert(c.steps.end(), g.late.begin(), g.late.end());
  return c;
}

// The directory top must exist and not be a symlink. The first step that fails ends the build with
// an exception, and what was made until then stays for the caller to remove.
void build(const std::string& top, const std::vector<build_step>& steps) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("open " + top);
  try {
    for (const auto& step : steps) apply(fd, step);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

std::vector<std::string> tree_state(const std::string& top) {
  std::vector<std::string> lines;
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) fail("open " + top);
  // The top directory itself is the first line, so a change to its own mode or owner shows too.
  lines.push_back(describe("./", st, ""));
  try {
    read_back(fd, "", lines);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return lines;
}

// A missing path is nothing to do, and a symlink is removed without touching its target. A
// directory is first made 0700, since its mode may forbid listing it or removing entries.
void remove_all(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path);
    return;
  }
  chmod(path, 0700);
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  remove_entries(dir, 0);
  close(dir);
  rmdir(path);
}

std::string printable(const std::string& bytes) {
  std::string text;
  // The unsigned type matters: as a negative char, byte 0xe9 would print as ffffffe9 instead of
  // \xe9. A newline becomes \x0a, so a name can never split a line of tree_state().
  for (unsigned char c : bytes) {
    if (c == '\r') text += "\\r";
    else if (c == '\t') text += "\\t";
    else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

}  // namespace diff
