// The host calls that change the file system: attribute changes and removals.
#include "platform/posix/host_calls.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/error_code.h"
#include "platform/host_errors.h"
#include "platform/posix/held_dirs.h"
#include "platform/posix/safety_checks.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace {

bool fchmodat2_missing = false;

}  // namespace

// Through the handle: fchmodat2 with an empty name, or where the kernel
// lacks it, the handle's entry in /proc, which names that very file.
int chmod_handle(int fd, mode_t mode) {
  if (!fchmodat2_missing) {
    if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOSYS) return fail_with_errno();
    fchmodat2_missing = true;
  }
  char proc_path[40];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (::chmod(proc_path, mode) == 0) return 0;
  return fail_with_errno();
}

bool mode_to_set(mode_t current, unsigned dos_mode, mode_t* wanted) {
  if (S_ISLNK(current)) return false;
  const mode_t perms = current & 07777;
  *wanted = (dos_mode & 0x80) ? (perms | S_IWUSR) : (perms & ~(S_IWUSR | S_IWGRP | S_IWOTH));
  return *wanted != perms;
}

int chmod_no_follow(int dirfd, const char* name, mode_t mode) {
  if (!fchmodat2_missing) {
    if (syscall(SYS_fchmodat2, dirfd, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != ENOSYS) return errno == EOPNOTSUPP ? 0 : fail_with_errno();
    fchmodat2_missing = true;
  }
  // Older kernels: the C library pins the entry with an O_PATH handle and
  // refuses a link, so a link swapped in meanwhile is still never followed.
  if (fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  return errno == EOPNOTSUPP ? 0 : fail_with_errno();
}

int change_mode_pinned(int dirfd, const char* name, unsigned dos_mode, bool must_be_directory) {
  int fd;
  while ((fd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC)) < 0) {
    if ((errno != EMFILE && errno != ENFILE) || !held_free_a_handle(dirfd)) return fail_with_errno();
  }
  struct stat st;
  int r = 0;
  mode_t wanted;
  if (fstat(fd, &st) != 0) r = fail_with_errno();
  else if (must_be_directory && !S_ISDIR(st.st_mode)) r = fail_with_code(dos_code::no_such_file);
  else if (mode_to_set(st.st_mode, dos_mode, &wanted)) r = chmod_handle(fd, wanted);
  ::close(fd);
  return r;
}

int change_mode_of_directory(int fd, unsigned dos_mode, mode_t known_mode) {
  struct stat st;
  if (known_mode != 0) st.st_mode = known_mode;
  else if (fstat(fd, &st) != 0) return fail_with_errno();
  mode_t wanted;
  if (!mode_to_set(st.st_mode, dos_mode, &wanted)) return 0;
  if (fchmod(fd, wanted) != 0) return fail_with_errno();
  return 0;
}

int remove_opening_up(held_dir* level, int dirfd, const char* name, int flags) {
  const host_call call = (flags & AT_REMOVEDIR) ? host_call::remove_directory : host_call::other;
  if (unlinkat(dirfd, name, flags) == 0) return 0;
  if (errno != EACCES && errno != EPERM) return fail_with_errno(call);
  const int refused = errno;

  int parent = -1;
  if (level) {
    parent = dirfd;
  } else {
    const std::string_view path(name);
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
    // A handle on the directory itself, not on what it holds: a directory
    // that may only be searched (0100) is opened up like any other.
    parent = openat(dirfd, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  struct stat st;
  if (parent < 0 || fstat(parent, &st) != 0 || !may_open_up(st) ||
      (level ? fchmod(parent, (st.st_mode & 07777) | S_IWUSR) : chmod_handle(parent, (st.st_mode & 07777) | S_IWUSR)) !=
          0) {
    if (parent >= 0 && !level) ::close(parent);
    return fail_with_code(code_from_errno(refused, call));
  }
  int r = unlinkat(dirfd, name, flags) == 0 ? 0 : fail_with_errno(call);
  if (level) {
    if (!level->opened_up) {
      level->opened_up = true;
      level->original_mode = st.st_mode & 07777;
    }
  } else {
    chmod_handle(parent, st.st_mode & 07777);
    ::close(parent);
  }
  return r;
}
