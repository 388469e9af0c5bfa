/* Test-only LD_PRELOAD shim: makes the file system change under a running
   kavrin, or makes a directory read fail, at a chosen moment.

   KAVRIN_SHIM_SWAP_AT=NAME   when a path whose last component is NAME is first
                              handed to one of the file calls wrapped below, rename
                              KAVRIN_SHIM_SWAP_DIR to ...DIR.moved and put a
                              symbolic link to KAVRIN_SHIM_SWAP_TARGET in its place.
   KAVRIN_SHIM_SWAP_AFTER=1   swap only once that first call has returned, so that
                              what the call saw is stale by the next one (the gap
                              between looking at a name and opening it).
   KAVRIN_SHIM_FAIL_GETDENTS=N  the N-th getdents64 call (1-based) fails with EIO.

   Path-based calls are wrapped as well as the *at ones, so that a program that
   resolves whole paths meets the swap too instead of slipping past it.
*/
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int swapped;

static int names_match(const char* path, const char* at) {
  size_t n = strlen(path), a = strlen(at);
  while (n > 0 && path[n - 1] == '/') --n;  /* "dir/" names dir */
  if (n < a || strncmp(path + n - a, at, a) != 0) return 0;
  return n == a || path[n - a - 1] == '/';
}

static void maybe_swap(const char* path, int after_call) {
  if (swapped || !path) return;
  const char* at = getenv("KAVRIN_SHIM_SWAP_AT");
  const char* when = getenv("KAVRIN_SHIM_SWAP_AFTER");
  if (!at || !*at || after_call != (when && strcmp(when, "1") == 0)) return;
  if (!names_match(path, at)) return;
  const char* dir = getenv("KAVRIN_SHIM_SWAP_DIR");
  const char* target = getenv("KAVRIN_SHIM_SWAP_TARGET");
  if (!dir || !target) return;
  swapped = 1;
  int saved = errno;
  char moved[4096];
  snprintf(moved, sizeof moved, "%s.moved", dir);
  if (rename(dir, moved) != 0 || symlink(target, dir) != 0) {
    fprintf(stderr, "shim: swap failed: %s\n", strerror(errno));
    _exit(99);
  }
  errno = saved;
}

#define REAL(name, ret, params) \
  static ret(*real) params; \
  if (!real) real = (ret(*) params)dlsym(RTLD_NEXT, name)

/* Wraps a call whose path argument is p: swap before, call, swap after. */
#define AROUND(p, call) \
  do { \
    maybe_swap(p, 0); \
    __typeof__(call) result_ = call; \
    maybe_swap(p, 1); \
    return result_; \
  } while (0)

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  REAL("fstatat", int, (int, const char*, struct stat*, int));
  AROUND(path, real(dirfd, path, st, flags));
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  REAL("fstatat64", int, (int, const char*, struct stat64*, int));
  AROUND(path, real(dirfd, path, st, flags));
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) {
  REAL("statx", int, (int, const char*, int, unsigned, struct statx*));
  AROUND(path, real(dirfd, path, flags, mask, st));
}

int stat(const char* path, struct stat* st) {
  REAL("stat", int, (const char*, struct stat*));
  AROUND(path, real(path, st));
}

int stat64(const char* path, struct stat64* st) {
  REAL("stat64", int, (const char*, struct stat64*));
  AROUND(path, real(path, st));
}

int lstat(const char* path, struct stat* st) {
  REAL("lstat", int, (const char*, struct stat*));
  AROUND(path, real(path, st));
}

int lstat64(const char* path, struct stat64* st) {
  REAL("lstat64", int, (const char*, struct stat64*));
  AROUND(path, real(path, st));
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL("unlinkat", int, (int, const char*, int));
  AROUND(path, real(dirfd, path, flags));
}

int unlink(const char* path) {
  REAL("unlink", int, (const char*));
  AROUND(path, real(path));
}

int rmdir(const char* path) {
  REAL("rmdir", int, (const char*));
  AROUND(path, real(path));
}

int chmod(const char* path, mode_t mode) {
  REAL("chmod", int, (const char*, mode_t));
  AROUND(path, real(path, mode));
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  REAL("fchmodat", int, (int, const char*, mode_t, int));
  AROUND(path, real(dirfd, path, mode, flags));
}

DIR* opendir(const char* path) {
  REAL("opendir", DIR*, (const char*));
  AROUND(path, real(path));
}

int openat(int dirfd, const char* path, int flags, ...) {
  REAL("openat", int, (int, const char*, int, ...));
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  AROUND(path, real(dirfd, path, flags, mode));
}

int openat64(int dirfd, const char* path, int flags, ...) {
  REAL("openat64", int, (int, const char*, int, ...));
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  AROUND(path, real(dirfd, path, flags, mode));
}

int open(const char* path, int flags, ...) {
  REAL("open", int, (const char*, int, ...));
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  AROUND(path, real(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  REAL("open64", int, (const char*, int, ...));
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  AROUND(path, real(path, flags, mode));
}

/* What a fortified build calls instead of open and openat. */
int __open_2(const char* path, int flags) {
  REAL("__open_2", int, (const char*, int));
  AROUND(path, real(path, flags));
}

int __openat_2(int dirfd, const char* path, int flags) {
  REAL("__openat_2", int, (int, const char*, int));
  AROUND(path, real(dirfd, path, flags));
}

ssize_t getdents64(int fd, void* buffer, size_t length) {
  static long calls;
  REAL("getdents64", ssize_t, (int, void*, size_t));
  const char* fail_at = getenv("KAVRIN_SHIM_FAIL_GETDENTS");
  if (fail_at && ++calls == atol(fail_at)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, length);
}
