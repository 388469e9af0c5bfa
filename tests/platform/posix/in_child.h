// The platform tests' children: a body run in a forked child, as uid/gid
// 65534 when asked (root ignores permissions), with the file services
// started afresh as the program's are, and its text handed back.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/host_files.h"

// A coverage build (gcc --coverage -DKAVRIN_COVERAGE) counts what a child
// ran only if the child writes its counts before it ends.
#ifdef KAVRIN_COVERAGE
extern "C" void __gcov_dump(void);
#endif

inline void write_coverage() {
#ifdef KAVRIN_COVERAGE
  __gcov_dump();
#endif
}

inline constexpr uid_t nobody = 65534;

// Everything from path down becomes 65534's, but for entries whose path
// holds except (if given) and what they hold. False at the first failure.
inline bool give_to_nobody(const std::string& path, const std::string& except = "") {
  if (!except.empty() && path.find(except) != std::string::npos) return true;
  struct stat st;
  if (lchown(path.c_str(), nobody, nobody) != 0 || lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  DIR* d = opendir(path.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& n : names)
    if (!give_to_nobody(path + "/" + n, except)) return false;
  return true;
}

// In a child of in_child: where report_now writes, for a child that may not
// live to return its text.
inline int report_fd = -1;

inline void report_now(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(report_fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// What the child does: lower its handle limit if asked, drop to 65534 if
// asked, start the services afresh, run body and report its text.
[[noreturn]] inline void run_child(const std::function<std::string()>& body, bool unprivileged, rlim_t open_files) {
  std::string out;
  struct rlimit limit;
  if (open_files && (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
                     (limit.rlim_cur = open_files, setrlimit(RLIMIT_NOFILE, &limit) != 0))) {
    out = "could not lower the handle limit";
  } else if (unprivileged &&
             (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0 || geteuid() != nobody)) {
    out = "could not become 65534";
  } else {
    files_reset();  // the user and the root are looked up afresh too
    files_startup();
    out = body();
  }
  report_now(out);
  write_coverage();
  _exit(0);
}

// Runs body in a forked child and gives back what it reported, then its
// text, then " [signal N]" or " [exit N]" unless it ended normally: as
// uid/gid 65534 when unprivileged, with at most open_files handles when given.
inline std::string in_child(const std::function<std::string()>& body, bool unprivileged, rlim_t open_files = 0) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(fds[0]);
    report_fd = fds[1];
    run_child(body, unprivileged, open_files);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return out + " [lost]";
  if (WIFSIGNALED(status)) out += " [signal " + std::to_string(WTERMSIG(status)) + "]";
  else if (WEXITSTATUS(status) != 0) out += " [exit " + std::to_string(WEXITSTATUS(status)) + "]";
  return out;
}
