// Child-process runner and temporary-tree fixtures for the end-to-end tests.
#include "e2e/harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <functional>

namespace e2e {
namespace {

// The message is built from errno, so call this straight after the call that failed. binary_copy
// counts on it too: copy_file returns "" with the errno of its open still set.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void remove_tree(const std::string& dir);

// A mkdtemp pattern in the temporary directory. Run as root, uid 65534 must
// be able to reach it.
std::string temp_name(const std::string& prefix) { return temp_directory() + "/" + prefix + "-XXXXXX"; }

// Where the copies below live, and every file copied there; removed when the
// test program ends.
std::string copy_dir;
std::vector<std::string> copies;

// Files go first because rmdir only takes an empty directory. Errors are ignored, so a second run,
// at exit after remove_program_copies, does no harm.
void remove_copies() {
  for (const auto& copy : copies) ::unlink(copy.c_str());
  if (!copy_dir.empty()) ::rmdir(copy_dir.c_str());
}

// Copies from into the copy directory as name, executable by anyone. Returns
// the copy's path, or "" when from cannot be opened.
std::string copy_file(const std::string& from, const std::string& name) {
  if (copy_dir.empty()) {  // a failed first attempt leaves the directory to reuse
    remove_leftovers("kavrin-bin-");
    // The pid in the name lets a later run tell whether the owner is still alive. Process 4711
    // with no TMPDIR asks for /tmp/kavrin-bin-4711-XXXXXX, and mkdtemp overwrites the six X's in
    // place, hence dir.data().
    std::string dir = temp_name("kavrin-bin-" + std::to_string(getpid()));
    if (!mkdtemp(dir.data())) fail("mkdtemp");
    ::chmod(dir.c_str(), 0755);
    // Set only once mkdtemp has succeeded, so remove_copies never sees an unfilled pattern.
    copy_dir = dir;
    copies.reserve(8);  // so that a signal handler never sees it reallocating
    std::atexit(remove_copies);
  }
  std::string to = copy_dir + "/" + name;
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "";
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) fail("create " + to);
  // Noted before the bytes are copied, so that a copy that fails halfway is removed as well.
  copies.push_back(to);
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0)
    if (write(out, buf, n) != n) fail("write " + to);
  close(in);
  // Closed before anyone runs the copy: Linux refuses to execute a file that is still open for
  // writing.
  close(out);
  return to;
}

// The binary under test, copied once to a world-readable place so that uid
// 65534 can run it wherever the build tree lives.
const std::string& binary_copy() {
  // The initializer runs once. If it throws, the static stays uninitialized and the next call
  // tries again, which is when copy_file finds its directory already made.
  static std::string copy = [] {
    const char* chosen = getenv("KAVRIN_E2E_BINARY");
    const std::string from = chosen && *chosen ? chosen : KAVRIN_BINARY;
    std::string to = copy_file(from, "kavrin");
    if (to.empty()) fail("open " + from);
    copy_file(KAVRIN_SHIM, "shim.so");
    return to;
  }();
  return copy;
}

// Another program (run_options::program), copied once the same way.
std::string program_copy(const std::string& from) {
  static std::vector<std::pair<std::string, std::string>> made;  // from, copy
  for (const auto& m : made)
    if (m.first == from) return m.second;
  binary_copy();  // the copy directory, and the shim beside the programs
  // Numbered by position, program1, program2 and so on, so that two programs with the same file
  // name in different directories do not overwrite each other.
  std::string to = copy_file(from, "program" + std::to_string(made.size() + 1));
  if (to.empty()) fail("open " + from);
  made.emplace_back(from, to);
  return to;
}

// Asking for the binary first makes sure the copies have been made. Cutting at the last slash
// turns /tmp/kavrin-bin-4711-Ab12Cd/kavrin into /tmp/kavrin-bin-4711-Ab12Cd/shim.so.
std::string shim_copy() {
  const std::string& bin = binary_copy();
  return bin.substr(0, bin.rfind('/')) + "/shim.so";
}

// Removes dir and everything in it. It holds one descriptor at a time and
// builds no long paths, so trees deeper than PATH_MAX go too. Root ignores
// permissions, but directories are made accessible anyway so that a non-root
// run of the suite can clean up as well.
void remove_tree(const std::string& dir) {
  ::chmod(dir.c_str(), 0700);
  // With O_NOFOLLOW a symlink fails to open here, so the link itself is unlinked below and the
  // tree it points to is left alone.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(dir.c_str());
    return;
  }
  std::vector<std::string> entered;           // names from dir down to fd
  std::vector<std::pair<dev_t, ino_t>> stuck;  // directories that would not go
  // Each pass lists fd afresh, deletes what it can and either enters one subdirectory or climbs.
  // For dir/a/b/file: enter a, enter b, unlink file, climb to a and remove b, climb to dir and
  // remove a, then rmdir dir.
  while (fd >= 0) {
    std::string next;
    // closedir closes the descriptor it was given, and fd is still needed afterwards, so the
    // listing gets a duplicate.
    int listing = dup(fd);
    DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
    if (d) {
      // The duplicate shares its read position with fd. When a pass repeats on the same fd, the
      // listing would otherwise go on from where the last one stopped.
      rewinddir(d);
      while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        struct stat st;
        if (n == "." || n == ".." || fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
          unlinkat(fd, n.c_str(), 0);
          continue;
        }
        // An empty directory goes at once. Only one that refuses is entered.
        if (unlinkat(fd, n.c_str(), AT_REMOVEDIR) == 0) continue;
        // Without this check a directory that cannot be removed would be entered again on every
        // pass, and the loop would not end. Device and inode identify it, since the same name can
        // occur at several levels.
        if (std::find(stuck.begin(), stuck.end(), std::make_pair(st.st_dev, st.st_ino)) != stuck.end())
          continue;
        // Adds read, write and search for the owner and keeps the other bits: 0555 becomes 0755.
        fchmodat(fd, n.c_str(), (st.st_mode & 07777) | 0700, 0);
        next = n;
        break;
      }
      closedir(d);
    } else if (listing >= 0) {
      close(listing);
    }
    if (!next.empty()) {
      int sub = openat(fd, next.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (sub >= 0) {
        // The parent is closed as soon as the child is open, which keeps the descriptor count flat
        // at any depth. The way back is "..".
        close(fd);
        fd = sub;
        entered.push_back(next);
      } else if (fstatat(fd, next.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // It is still there but cannot be opened, so the next pass over the same fd has to skip
        // it. If it has vanished, there is nothing to note.
        stuck.emplace_back(st.st_dev, st.st_ino);
      }
      continue;
    }
    // fd is as empty as it gets: climb out of it and remove it.
    struct stat here;
    // Taken while fd is still open: if the removal from the parent fails below, this identity is
    // what goes into stuck.
    fstat(fd, &here);
    if (entered.empty()) {
      close(fd);
      fd = -1;
      if (::rmdir(dir.c_str()) != 0) ::unlink(dir.c_str());
      break;
    }
    int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = up;
    // If ".." could not be opened, fd is -1 and the loop ends with the rest left in place.
    if (fd >= 0 && unlinkat(fd, entered.back().c_str(), AT_REMOVEDIR) != 0)
      stuck.emplace_back(here.st_dev, here.st_ino);
    entered.pop_back();
  }
}

// Reads once per call, so that the callers' poll loops stay in charge. End of file or a real error
// clears open_flag; EINTR and EAGAIN leave it set for another try. A terminal's master side
// reports EIO once the other side is closed, which counts as the end here.
void drain(int fd, std::string& into, bool& open_flag) {
  char buf[1 << 16];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open_flag = false;
  }
}

}  // namespace

bool can_drop_privileges() { return geteuid() == 0; }

std::string runnable_copy(const std::string& program) {
  return program.empty() ? binary_copy() : program_copy(program);
}

std::string shim_path() { return shim_copy(); }

// For use when no more children will be started: binary_copy and program_copy remember their paths
// and would go on returning them.
void remove_program_copies() { remove_copies(); }

std::string temp_directory() {
  const char* tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

void remove_leftovers(const std::string& prefix) {
  const std::string where = temp_directory();
  DIR* tmp = opendir(where.c_str());
  if (!tmp) return;
  // Names are gathered first and removed after closedir, so the directory does not change while it
  // is being read.
  std::vector<std::string> gone;
  while (struct dirent* e = ::readdir(tmp)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* digits = name.c_str() + prefix.size();
    char* end = nullptr;
    long pid = std::strtol(digits, &end, 10);
    // After the prefix there must be a positive number and then '-': "4711-Ab12Cd" gives 4711,
    // while "Ab12Cd" is passed over. Zero and negative values are refused because kill would take
    // them for process groups.
    if (end == digits || *end != '-' || pid <= 0) continue;
    // Signal 0 only asks whether the process exists. EPERM means it is alive under another user,
    // so ESRCH alone marks a leftover.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) gone.push_back(where + "/" + name);
  }
  closedir(tmp);
  for (const auto& dir : gone) remove_tree(dir);
}

run_result run_kavrin(const std::vector<std::string>& args, const run_options& options) {
  const std::string bin = options.program.empty() ? binary_copy() : program_copy(options.program);
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec leaves the child with just its three dup2 copies. If it also kept the write end
  // of its own input pipe, it would never see end of file there.
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC))
    fail("pipe");

  std::vector<std::string> extra = options.env;
  if (options.preload_shim) {
    extra.push_back("LD_PRELOAD=" + shim_copy());
    // A sanitizer runtime wants to come first; the shim only wraps libc calls.
    // Appended to the caller's options, since the last setting of a flag wins.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string before = asan && *asan ? std::string(asan) + ":" : "";
    extra.push_back("ASAN_OPTIONS=" + before + "verify_asan_link_order=0:detect_leaks=0");
  }
  // An extra entry replaces the inherited one of the same name: a program sees
  // only the first of two.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // An inherited preload is dropped even when the shim is not asked for, so the caller's
    // environment cannot slip a library into the child.
    if (name_of(entry) == "LD_PRELOAD") continue;
    if (std::any_of(extra.begin(), extra.end(),
                    [&](const std::string& x) { return name_of(x) == name_of(entry); }))
      continue;
    env_strings.push_back(entry);
  }
  for (const auto& e : extra) env_strings.push_back(e);
  // These hold pointers into argv0, arg_copy and env_strings, so none of those strings may change
  // or move from here until execve.
  std::vector<char*> argv, envp;
  std::string argv0 = options.argv0;
  argv.push_back(argv0.data());
  std::vector<std::string> arg_copy = args;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // 126 marks a child that could not be set up and 127 one that could not be executed, so a test
    // can tell either from most results of the program itself.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (!options.ulimit_nofile.empty()) {
      rlim_t n = std::strtoul(options.ulimit_nofile.c_str(), nullptr, 10);
      // Soft and hard limit are set alike, so an unprivileged child cannot raise it again. The
      // limits come before the change of user because raising a hard limit takes root.
      struct rlimit rl = {n, n};
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
    }
    if (options.address_space_kib > 0) {
      struct rlimit rl = {options.address_space_kib * 1024, options.address_space_kib * 1024};
      if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(126);
    }
    if (options.stack_kib > 0) {
      struct rlimit rl = {options.stack_kib * 1024, options.stack_kib * 1024};
      if (setrlimit(RLIMIT_STACK, &rl) != 0) _exit(126);
    }
    if (options.unprivileged && geteuid() == 0) {
      // The user id goes last: once it is given up, the process may no longer change its groups or
      // group id.
      if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(126);
    }
    // This process ignores SIGPIPE for itself; kavrin starts as a shell starts it.
    signal(SIGPIPE, SIG_DFL);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends. While it held a write end of an output
  // pipe, reading that pipe would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  run_result result;
  // Feed standard input and collect both outputs at once, so that neither side blocks.
  size_t fed = 0;
  std::string input = options.input;
  bool input_complete = !options.dialogue;
  // The dialogue is first asked before there is any output, so it can supply opening input. It
  // returns true once it has nothing more to add.
  if (options.dialogue) input_complete = options.dialogue(result.out, &input);
  int in_fd = in_pipe[1];
  // A large input must not block this loop in write while the child itself waits for its output to
  // be read.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (input.empty() && input_complete) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // A child may exit without reading its input. Writing to it then gives EPIPE, handled below,
  // where the signal would end the whole test program.
  signal(SIGPIPE, SIG_IGN);
  while (out_open || err_open) {
    struct pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    // Polled only while there is something to send. An idle pipe is always ready for writing, and
    // the loop would spin.
    if (in_fd >= 0 && fed < input.size()) fds[n++] = {in_fd, POLLOUT, 0};
    int r = poll(fds, n, 1000);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds are compared, so a limit of 10 trips at a difference of 11 and never before 10
    // full seconds have passed. The one-second poll keeps this check running when the child is
    // silent.
    if (now.tv_sec - start.tv_sec > options.timeout_seconds) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    if (r <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == out_pipe[0]) {
        const size_t before = result.out.size();
        drain(out_pipe[0], result.out, out_open);
        if (!input_complete && result.out.size() != before) input_complete = options.dialogue(result.out, &input);
      } else if (fds[i].fd == err_pipe[0]) {
        drain(err_pipe[0], result.err, err_open);
      } else {
        ssize_t w = write(in_fd, input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        // The child no longer reads, so the rest counts as sent and the pipe is closed below.
        // After EAGAIN the same bytes are tried again.
        if (w < 0 && errno != EAGAIN) fed = input.size();
      }
    }
    // Closing is what gives the child end of file. Once its output has ended, the dialogue would
    // not be asked again, so waiting for more input is pointless.
    if (in_fd >= 0 && fed == input.size() && (input_complete || !out_open)) {
      close(in_fd);
      in_fd = -1;
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  struct rusage usage {};
  // Also reaps a child killed for running too long. wait4 reports the usage of this one child,
  // where getrusage would give the largest of all children so far.
  while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peak_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

temp_tree::temp_tree(bool owned_by_nobody) : temp_tree(owned_by_nobody, temp_directory()) {}

// Ownership can only be given away by root. In any other run by_nobody_ is false and own does
// nothing.
temp_tree::temp_tree(bool owned_by_nobody, const std::string& base)
    : by_nobody_(owned_by_nobody && geteuid() == 0) {
  root_ = base + "/kavrin-e2e-XXXXXX";
  if (!mkdtemp(root_.data())) fail("mkdtemp");
  ::chmod(root_.c_str(), 0755);
  own(root_);
}

temp_tree::~temp_tree() { remove_tree(root_); }

// lchown changes a symlink itself and not the file it points to.
void temp_tree::own(const std::string& full) const {
  if (by_nobody_ && lchown(full.c_str(), nobody, nobody) != 0) fail("lchown " + full);
}

void temp_tree::mkdir(const std::string& rel, mode_t mode) {
  std::string p = path(rel);
  if (::mkdir(p.c_str(), 0700) != 0) fail("mkdir " + p);
  own(p);
  // The mode comes last: chmod is not cut down by the umask as mkdir is, and a change of owner can
  // clear set-user-id and set-group-id bits.
  if (::chmod(p.c_str(), mode) != 0) fail("chmod " + p);
}

void temp_tree::file(const std::string& rel, const std::string& content, mode_t mode) {
  std::string p = path(rel);
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("create " + p);
  if (!content.empty() && write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    fail("write " + p);
  close(fd);
  own(p);
  if (::chmod(p.c_str(), mode) != 0) fail("chmod " + p);
}

void temp_tree::symlink(const std::string& target, const std::string& rel) {
  std::string p = path(rel);
  if (::symlink(target.c_str(), p.c_str()) != 0) fail("symlink " + p);
  own(p);
}

void temp_tree::fifo(const std::string& rel, mode_t mode) {
  std::string p = path(rel);
  if (mkfifo(p.c_str(), mode) != 0) fail("mkfifo " + p);
  own(p);
  ::chmod(p.c_str(), mode);
}

void temp_tree::chmod(const std::string& rel, mode_t mode) {
  std::string p = path(rel);
  if (::chmod(p.c_str(), mode) != 0) fail("chmod " + p);
}

void temp_tree::chown(const std::string& rel, uid_t uid, gid_t gid) {
  std::string p = path(rel);
  if (lchown(p.c_str(), uid, gid) != 0) fail("lchown " + p);
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool temp_tree::exists(const std::string& rel) const {
  struct stat st;
  return lstat(path(rel).c_str(), &st) == 0;
}

mode_t temp_tree::mode(const std::string& rel) const {
  struct stat st;
  // A missing entry gives all bits set, which no real mode can equal after the mask below.
  if (lstat(path(rel).c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

bool temp_tree::is_symlink(const std::string& rel) const {
  struct stat st;
  return lstat(path(rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string temp_tree::link_target(const std::string& rel) const {
  char buf[4096];
  ssize_t n = readlink(path(rel).c_str(), buf, sizeof buf);
  // readlink adds no terminating null, so the length has to come from n. Anything that is not a
  // symlink gives "".
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

bool temp_tree::is_dir(const std::string& rel) const {
  struct stat st;
  return lstat(path(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string temp_tree::read(const std::string& rel) const {
  std::string p = path(rel);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + p);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Names are relative to the root, directories end in '/', and sorting removes the disk's order: a
// directory d holding f gives "d/", "d/f". is_dir does not follow links, so a symlink to a
// directory is listed but not entered. A directory that cannot be opened is listed without its
// contents.
std::vector<std::string> temp_tree::listing() const {
  std::vector<std::string> names;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    DIR* d = opendir(path(rel).c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string r = rel.empty() ? n : rel + "/" + n;
      if (is_dir(r)) {
        names.push_back(r + "/");
        walk(r);
      } else {
        names.push_back(r);
      }
    }
    closedir(d);
  };
  walk("");
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::pair<std::string, mode_t>> temp_tree::modes() const {
  std::vector<std::pair<std::string, mode_t>> entries;
  for (const std::string& entry : listing()) entries.emplace_back(entry, mode(entry));
  return entries;
}

run_options in(const temp_tree& tree, const std::string& input) {
  run_options run;
  run.cwd = tree.root();
  run.input = input;
  return run;
}

std::string announced(const std::vector<std::string>& lines) {
  std::string out = crlf("Please wait...\n");
  // Only the end of each line gets CR LF. A newline inside a line is kept as it is.
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  // The space depends on text being non-empty, so empty words at the front leave no trace: {"",
  // "a"} gives "a", but {"a", "", "b"} gives two spaces.
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

std::vector<std::string> snapshot(const temp_tree& tree) {
  std::vector<std::string> lines = {". " + octal(tree.mode(""))};
  for (const auto& entry : tree.listing()) {
    std::string rel = entry.back() == '/' ? entry.substr(0, entry.size() - 1) : entry;
    std::string line = entry + " " + octal(tree.mode(rel));
    // Links are tested first: is_dir is false for them, and read would follow them to the target.
    // Typical lines are "d/ 0755", "f 0644 text" and "l 0777 -> f".
    if (tree.is_symlink(rel)) line += " -> " + tree.link_target(rel);
    else if (!tree.is_dir(rel)) line += " " + tree.read(rel);
    lines.push_back(line);
  }
  return lines;
}

// Expects bare newlines: "a\n" becomes "a\r\n", but a text that already has "\r\n" would get a
// second CR.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const char* name_of(output_kind kind) {
  switch (kind) {
    case output_kind::file: return "file";
    case output_kind::pipe: return "pipe";
    case output_kind::terminal: return "terminal";
  }
  return "?";
}

launch with(std::string program, std::vector<std::string> args, std::string cwd, output_kind out,
            std::vector<std::string> env) {
  launch how;
  how.program = std::move(program);
  how.args = std::move(args);
  how.cwd = std::move(cwd);
  how.out = out;
  how.env = std::move(env);
  return how;
}

// Unlike run_kavrin, this always preloads the shim, always gives up root, and lets the caller
// choose what standard output is and act on the child while it runs.
finished run(const launch& how) {
  const std::string bin = runnable_copy(how.program);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
      env_strings.emplace_back(*e);
  env_strings.push_back("LD_PRELOAD=" + shim_path());
  const char* asan = getenv("ASAN_OPTIONS");
  env_strings.push_back("ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0:detect_leaks=0");
  for (const auto& e : how.env) env_strings.push_back(e);
  std::vector<std::string> arg_strings{"kavrin"};
  arg_strings.insert(arg_strings.end(), how.args.begin(), how.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_read = -1, out_write = -1;
  if (how.out == output_kind::file) {
    // A file without a name disappears with its last descriptor, so it needs no cleanup. It is
    // opened for reading too because the output is read back through this same descriptor.
    out_write = open(temp_directory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } else if (how.out == output_kind::pipe) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      out_read = ends[0];
      out_write = ends[1];
    }
  } else {
    struct termios raw {};
    // In raw mode the terminal passes bytes through unchanged. Otherwise it could turn each "\n"
    // into "\r\n" and spoil the comparison.
    cfmakeraw(&raw);
    if (openpty(&out_read, &out_write, nullptr, &raw, nullptr) == 0) {
      fcntl(out_read, F_SETFD, FD_CLOEXEC);
      fcntl(out_write, F_SETFD, FD_CLOEXEC);
    }
  }
  int err_pipe[2], in_pipe[2];
  if (out_write < 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot set up the child's output: " << std::strerror(errno);
    return {};
  }

  const pid_t pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal, which detaches the child from the one the tests
    // were started on.
    if (how.out == output_kind::terminal) setsid();
    dup2(in_pipe[0], 0);
    dup2(out_write, 1);
    dup2(err_pipe[1], 2);
    // Ignored signals stay ignored across execve, so each one is set explicitly, whatever the test
    // program did with it.
    signal(SIGHUP, how.ignore_hangup ? SIG_IGN : SIG_DFL);
    signal(SIGPIPE, how.ignore_pipe ? SIG_IGN : SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    // SIGQUIT's default action dumps core: not into the tree under test.
    const struct rlimit no_core {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // The mask of blocked signals also survives execve. Clearing it lets signals sent by the hooks
    // arrive.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(how.cwd.c_str()) != 0) _exit(126);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(126);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(err_pipe[1]);
  // For a pipe or terminal, holding this end would keep the output from ever ending. The file is
  // kept open because it is read after the child has ended.
  if (how.out != output_kind::file) close(out_write);
  // Written in one go before any output is read, so the input has to fit into the pipe's buffer.
  if (!how.input.empty() &&
      write(in_pipe[1], how.input.data(), how.input.size()) != static_cast<ssize_t>(how.input.size()))
    ADD_FAILURE() << "cannot feed standard input";
  // Without a watch the child gets end of file right after its input. With one, the pipe stays
  // open until the child has ended, so a child waiting for input keeps waiting.
  if (!how.watch) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }

  finished result;
  bool out_open = out_read >= 0, err_open = true;
  std::size_t lines_seen = 0;
  // Once the read end is closed, the child's next write to the pipe raises SIGPIPE, or fails with
  // EPIPE if that is ignored.
  const auto reader_leaves = [&] {
    close(out_read);
    out_read = -1;
    out_open = false;
  };
  if (how.out == output_kind::pipe && how.lines_read == 0) reader_leaves();
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (how.watch) how.watch(result.out, pid);
  while (out_open || err_open) {
    struct pollfd fds[2];
    int n = 0;
    // A stalled output is left out of the poll, so a child that writes enough fills the pipe or
    // terminal and blocks.
    if (out_open && !how.output_stalls) fds[n++] = {out_read, POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    const int r = poll(fds, n, 100);
    // Called on every round, at least about every 100 ms while the child is quiet. out_read is -1
    // for a file or once the reader has left.
    if (how.tick) how.tick(pid, out_read);
    if (how.output_stalls && !err_open) break;  // stderr ends with the process
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > how.timeout_seconds) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    for (int i = 0; r > 0 && i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == out_read) {
        const std::size_t before = result.out.size();
        drain(out_read, result.out, out_open);
        if (how.watch && result.out.size() != before) how.watch(result.out, pid);
        // Counts newlines in the new bytes only. One read may bring more lines than lines_read,
        // and all of them stay in result.out.
        lines_seen += static_cast<std::size_t>(std::count(result.out.begin() + static_cast<long>(before), result.out.end(), '\n'));
        if (how.out == output_kind::pipe && lines_seen >= how.lines_read) reader_leaves();
      } else {
        drain(err_pipe[0], result.err, err_open);
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // What a stalled reader never read.
  while (how.output_stalls && out_open) drain(out_read, result.out, out_open);
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  close(err_pipe[0]);
  if (out_read >= 0) close(out_read);
  if (how.out == output_kind::file) {
    char buffer[1 << 16];
    ssize_t n;
    // The child shares this descriptor's file position and leaves it where it stopped writing, so
    // the reads give their own offsets, starting at 0.
    for (off_t at = 0; (n = pread(out_write, buffer, sizeof buffer, at)) > 0; at += n)
      result.out.append(buffer, static_cast<std::size_t>(n));
    close(out_write);
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

}  // namespace e2e
