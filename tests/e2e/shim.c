/* Test-only LD_PRELOAD shim: makes the file system change under a running
   kavrin, or makes a directory read fail, at a chosen moment.

   KAVRIN_SHIM_SWAP_AT=NAME   when an entry NAME is first looked at (fstatat,
                              unlinkat or openat of a name that ends in NAME),
                              rename KAVRIN_SHIM_SWAP_DIR to ...DIR.moved and put a
                              symbolic link to KAVRIN_SHIM_SWAP_TARGET in its place.
   KAVRIN_SHIM_FAIL_GETDENTS=N  the N-th getdents64 call (1-based) fails with EIO.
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

static void maybe_swap(const char* name) {
  const char* at = getenv("KAVRIN_SHIM_SWAP_AT");
  if (swapped || !at || !name) return;
  size_t n = strlen(name), a = strlen(at);
  if (n < a || strcmp(name + n - a, at) != 0) return;
  const char* dir = getenv("KAVRIN_SHIM_SWAP_DIR");
  const char* target = getenv("KAVRIN_SHIM_SWAP_TARGET");
  if (!dir || !target) return;
  swapped = 1;
  char moved[4096];
  snprintf(moved, sizeof moved, "%s.moved", dir);
  if (rename(dir, moved) != 0 || symlink(target, dir) != 0) {
    fprintf(stderr, "shim: swap failed: %s\n", strerror(errno));
    _exit(99);
  }
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  static int (*real)(int, const char*, struct stat*, int);
  if (!real) real = (int (*)(int, const char*, struct stat*, int))dlsym(RTLD_NEXT, "fstatat");
  maybe_swap(path);
  return real(dirfd, path, st, flags);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static int (*real)(int, const char*, int);
  if (!real) real = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
  maybe_swap(path);
  return real(dirfd, path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
  static int (*real)(int, const char*, int, ...);
  if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  maybe_swap(path);
  return real(dirfd, path, flags, mode);
}

ssize_t getdents64(int fd, void* buffer, size_t length) {
  static ssize_t (*real)(int, void*, size_t);
  static long calls;
  if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "getdents64");
  const char* fail_at = getenv("KAVRIN_SHIM_FAIL_GETDENTS");
  if (fail_at && ++calls == atol(fail_at)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, length);
}
