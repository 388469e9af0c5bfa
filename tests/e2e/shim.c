/* Test-only LD_PRELOAD shim: makes the file system change under a running
   kavrin, or makes a directory read fail, at a chosen moment.

   KAVRIN_SHIM_SWAP_AT=NAME   when a path whose last component is NAME is first
                              handed to one of the file calls wrapped below, rename
                              KAVRIN_SHIM_SWAP_DIR to ...DIR.moved and put a
                              symbolic link to KAVRIN_SHIM_SWAP_TARGET in its place.
   KAVRIN_SHIM_SWAP_AFTER=1   swap only once that first call has returned, so that
                              what the call saw is stale by the next one (the gap
                              between looking at a name and opening it).
   KAVRIN_SHIM_NO_TYPES=1     getdents64, by any thread, gives every entry's type
                              as unknown (DT_UNKNOWN), as some network and FUSE
                              file systems do: the program must find out each
                              type by itself.
   KAVRIN_SHIM_FAIL_GETDENTS=N  the N-th getdents64 call (1-based) fails with EIO.
   KAVRIN_SHIM_FAIL_GETDENTS_IN=NAME  getdents64 on a directory whose last
                              component is NAME fails with EIO on the call given by
   KAVRIN_SHIM_FAIL_GETDENTS_CALL=N   (1-based, counted over such directories;
                              default 1). With N=2 the first call has returned
                              the entries: the reading fails part-way.
   KAVRIN_SHIM_REMOVE_AT=NAME when a path whose last component is NAME is first
                              handed to one of the file calls wrapped below, delete
   KAVRIN_SHIM_REMOVE=P1:P2   these paths (relative to the working directory),
                              directories with everything in them, as another
                              process would; exits with status 99 if one cannot go.
   KAVRIN_SHIM_ACT_WHEN=MOMENT  do the actions below once, at the first of these
                              moments (each named by an entry, never by an order
                              the host may choose):
       read-end:NAME          the reading of a directory whose last component is
                              NAME has ended (getdents64 returned 0 on it): all of
                              it is listed, nothing in it is acted on yet;
       status:NAME            a status query of a path whose last component is
                              NAME has returned (or an O_PATH open of it, which
                              is how a status is taken through a handle);
       change:NAME            an attribute change of such an entry is about to be
                              made (chmod, fchmodat, or fchmodat2 through
                              syscall(), also on a handle that names the entry).
     The actions, as another process would make them, in this order:
   KAVRIN_SHIM_REMOVE=P1:P2   (as above)
   KAVRIN_SHIM_MOVE=FROM:TO   rename FROM to TO;
   KAVRIN_SHIM_CREATE=PATH    create PATH anew, holding "secret", mode 0600;
   KAVRIN_SHIM_LINK=FROM:TO   make TO a hard link to FROM;
   KAVRIN_SHIM_MARK=PATH      then create PATH, so that a test can tell the moment
                              came. Paths are relative to the working directory;
                              an action that fails ends the process with status 99.
   KAVRIN_SHIM_SLOW_REMOVAL=US  every unlink and unlinkat first waits US
                              microseconds: a small tree then makes a run that
                              lasts, however fast the machine.
   KAVRIN_SHIM_SLOW_OTHERS=US every removal (unlinkat, unlink, rmdir) by a thread
                              other than the walk's first waits US microseconds:
                              work handed to other threads is still under way
                              when the walk comes to it, however fast the machine.
   KAVRIN_SHIM_SIGNAL=NUMBER  send this signal to the process itself, once, right
   KAVRIN_SHIM_SIGNAL_AFTER=N after the N-th call (1-based) of the kind given by
   KAVRIN_SHIM_SIGNAL_ON=KIND has returned:
       change                 a removal or attribute change (unlinkat, unlink,
                              rmdir, chmod, fchmodat, fchmodat2, fchmod);
       status                 a status query (as for status: above);
       write                  a write to standard output;
       any-change             a change as above made by any thread: where threads
                              beside the walk share its files, how many of them
                              the walk makes itself differs from run to run, and
                              the walk's Nth change may never come;
       removed                a removal (unlinkat, unlink, rmdir) that succeeded,
                              made by any thread: as many in every whole run,
                              whichever thread makes each.
   KAVRIN_SHIM_SIGNAL_FROM_WALK=1  a "removed" moment reached on another thread
                              is passed to the walk's thread, which sends the
                              signal at its next call wrapped here. Under
                              ThreadSanitizer a signal sent from another thread
                              may never reach the handler: the sanitizer holds it
                              for the thread it was delivered to, and that thread
                              (waiting for the workers, then in calls it does not
                              intercept) may never run it. One the thread sends
                              itself is handled at once.
   KAVRIN_SHIM_MOMENTS_FILE=PATH  at exit, write how many calls of that kind
                              the run made to PATH (a run that was not signalled).
   KAVRIN_SHIM_LATE_FILE=PATH the handlers the program installs with sigaction
                              run inside one of the shim's: when the program's
                              handler has returned, the shim appends "signal" to
                              PATH, and then "removal TID walk|other NAME" for every
                              removal call (unlinkat, unlink, rmdir) any thread
                              enters from then on (NAME: the path it removes,
                              through /proc for a directory handle). "armed" is appended when a
                              handler is first installed that way. Also, before the
                              handler as after it, "fchmod other before|after MODE PATH"
                              for every fchmod a thread other than the walk's makes (the
                              opening up of a directory and its putting back), MODE in
                              octal, PATH through /proc.
   KAVRIN_SHIM_TIMES_AT=SECONDS  every status query (of a path or a descriptor)
                              reports SECONDS.0 as the entry's change and
                              modification times: a file system whose times have
                              whole seconds, where every change falls in the
                              second the test names.
   KAVRIN_SHIM_CLOCK_AT=SECONDS.FRACTION  clock_gettime of the wall clock
                              (CLOCK_REALTIME, CLOCK_REALTIME_COARSE) always
                              reports this time: with KAVRIN_SHIM_TIMES_AT, a test
                              decides how far the clock is from the times it reads.
   KAVRIN_SHIM_FS_TYPE=NUMBER statfs and fstatfs report this file system type
                              (f_type; 0x4d44 is FAT, whose times have steps of
                              two seconds).
   KAVRIN_SHIM_STACK_AT_MOST=BYTES  an mmap with MAP_STACK (a stack a program
                              reserves for itself) larger than BYTES fails with
                              ENOMEM, as on a host that grants little address
                              space: the program gets a small stack, or none.
   KAVRIN_SHIM_PEAK_FILE=PATH at exit, write the process's own peak resident set
                              (VmHWM, in KiB) to PATH. wait4's figure also counts
                              the copy of the parent the process was before it
                              started the program, which can be the larger one.

   Every moment above but KAVRIN_SHIM_SIGNAL_ON=removed and any-change is one of the walk's
   thread (the thread that made the first call wrapped here: kavrin starts any
   other thread later): calls of other threads neither set off an action or
   a failure nor count, so that each comes at the same point of the walk
   whatever they do meanwhile.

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
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

static int swapped;

/* 1 on the walk's thread, 2 on any other, 0 until the thread's first call. */
static __thread int thread_role;
static int walk_claimed;

/* A signal KAVRIN_SHIM_SIGNAL_FROM_WALK left to the walk's thread to send. */
static int signal_owed;

static void send_owed_signal(void) {
  if (thread_role != 1 || !__atomic_load_n(&signal_owed, __ATOMIC_SEQ_CST)) return;
  const int sig = __atomic_exchange_n(&signal_owed, 0, __ATOMIC_SEQ_CST);
  if (!sig) return;
  int saved = errno;
  kill(getpid(), sig);
  errno = saved;
}

static void note_thread(void) {
  if (!thread_role) {
    int none = 0;
    thread_role = __atomic_compare_exchange_n(&walk_claimed, &none, 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 2;
  }
  send_owed_signal();
}

/* The moments the settings here name are the walk's: what another thread
   of kavrin's does meanwhile neither sets them off nor counts. */
static int on_walk_thread(void) {
  note_thread();
  return thread_role == 1;
}

/* True the first time only, whichever threads ask. */
static int first_time(int* flag) { return !__atomic_exchange_n(flag, 1, __ATOMIC_SEQ_CST); }

static int names_match(const char* path, const char* at) {
  size_t n = strlen(path), a = strlen(at);
  while (n > 0 && path[n - 1] == '/') --n;  /* "dir/" names dir */
  if (n < a || strncmp(path + n - a, at, a) != 0) return 0;
  return n == a || path[n - a - 1] == '/';
}

static void maybe_swap(const char* path, int after_call) {
  if (__atomic_load_n(&swapped, __ATOMIC_SEQ_CST) || !path || !on_walk_thread()) return;
  const char* at = getenv("KAVRIN_SHIM_SWAP_AT");
  const char* when = getenv("KAVRIN_SHIM_SWAP_AFTER");
  if (!at || !*at || after_call != (when && strcmp(when, "1") == 0)) return;
  if (!names_match(path, at)) return;
  const char* dir = getenv("KAVRIN_SHIM_SWAP_DIR");
  const char* target = getenv("KAVRIN_SHIM_SWAP_TARGET");
  if (!dir || !target) return;
  if (!first_time(&swapped)) return;
  int saved = errno;
  char moved[4096];
  snprintf(moved, sizeof moved, "%s.moved", dir);
  if (rename(dir, moved) != 0 || symlink(target, dir) != 0) {
    fprintf(stderr, "shim: swap failed: %s\n", strerror(errno));
    _exit(99);
  }
  errno = saved;
}

/* Removes name (relative to dirfd) and everything below it with raw system
   calls, so that none of the wrappers here sees it. 0, or -1 with errno. */
static int remove_raw(int dirfd, const char* name) {
  if (syscall(SYS_unlinkat, dirfd, name, 0) == 0) return 0;
  if (errno != EISDIR) return -1;
  int fd = (int)syscall(SYS_openat, dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[8192];
  int removed_some = 1;
  while (removed_some) {  /* read again after deleting, until only "." and ".." are left */
    removed_some = 0;
    if (lseek(fd, 0, SEEK_SET) != 0) break;
    long n;
    while ((n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
      for (long at = 0; at < n;) {
        struct dirent64* d = (struct dirent64*)(buffer + at);
        at += d->d_reclen;
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        if (remove_raw(fd, d->d_name) != 0) {
          close(fd);
          return -1;
        }
        removed_some = 1;
      }
    }
  }
  close(fd);
  return (int)syscall(SYS_unlinkat, dirfd, name, AT_REMOVEDIR);
}

__attribute__((noreturn)) static void give_up(const char* what, const char* path) {
  fprintf(stderr, "shim: cannot %s %s: %s\n", what, path, strerror(errno));
  _exit(99);
}

static void remove_listed(void) {
  const char* list = getenv("KAVRIN_SHIM_REMOVE");
  if (!list || !*list) return;
  char paths[4096];
  snprintf(paths, sizeof paths, "%s", list);
  for (char* p = strtok(paths, ":"); p; p = strtok(NULL, ":"))
    if (remove_raw(AT_FDCWD, p) != 0) give_up("remove", p);
}

static int removed;

static void maybe_remove(const char* path) {
  if (!on_walk_thread() || __atomic_load_n(&removed, __ATOMIC_SEQ_CST) || !path) return;
  const char* at = getenv("KAVRIN_SHIM_REMOVE_AT");
  if (!at || !*at || !getenv("KAVRIN_SHIM_REMOVE") || !names_match(path, at)) return;
  if (!first_time(&removed)) return;
  int saved = errno;
  remove_listed();
  errno = saved;
}

/* The two paths of a FROM:TO setting, or 0 when it is not set. */
static int path_pair(const char* setting, char* buffer, size_t size, const char** from, const char** to) {
  const char* value = getenv(setting);
  if (!value || !*value) return 0;
  snprintf(buffer, size, "%s", value);
  char* colon = strchr(buffer, ':');
  if (!colon) {
    errno = EINVAL;
    give_up("use", setting);
  }
  *colon = '\0';
  *from = buffer;
  *to = colon + 1;
  return 1;
}

/* The actions of KAVRIN_SHIM_ACT_WHEN, with calls that none of the wrappers
   here sees. */
static void act(void) {
  int saved = errno;
  remove_listed();
  char pair[8192];
  const char *from, *to;
  if (path_pair("KAVRIN_SHIM_MOVE", pair, sizeof pair, &from, &to) &&
      renameat(AT_FDCWD, from, AT_FDCWD, to) != 0)
    give_up("move", from);
  const char* create = getenv("KAVRIN_SHIM_CREATE");
  if (create && *create) {
    int fd = (int)syscall(SYS_openat, AT_FDCWD, create, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, "secret", 6) != 6 || fchmod(fd, 0600) != 0) give_up("create", create);
    close(fd);
  }
  if (path_pair("KAVRIN_SHIM_LINK", pair, sizeof pair, &from, &to) &&
      linkat(AT_FDCWD, from, AT_FDCWD, to, 0) != 0)
    give_up("link to", from);
  const char* mark = getenv("KAVRIN_SHIM_MARK");
  if (mark && *mark) {
    int fd = (int)syscall(SYS_openat, AT_FDCWD, mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) give_up("create", mark);
    close(fd);
  }
  errno = saved;
}

#define REAL_SIGACTION() \
  static int (*real)(int, const struct sigaction*, struct sigaction*); \
  if (!real) real = (int (*)(int, const struct sigaction*, struct sigaction*))dlsym(RTLD_NEXT, "sigaction")

/* KAVRIN_SHIM_SIGNAL: counts the calls of the chosen kind and signals once. */
static long signal_moments;

static void maybe_signal(const char* kind) {
  static int sent;
  note_thread();
  const char* on = getenv("KAVRIN_SHIM_SIGNAL_ON");
  if (__atomic_load_n(&sent, __ATOMIC_SEQ_CST) || !on) return;
  const int any_change = strcmp(on, "any-change") == 0 && strcmp(kind, "change") == 0;
  if (!any_change && strcmp(on, kind) != 0) return;
  if (!any_change && strcmp(kind, "removed") != 0 && thread_role != 1) return;
  const long moment = __atomic_add_fetch(&signal_moments, 1, __ATOMIC_SEQ_CST);
  const char* after = getenv("KAVRIN_SHIM_SIGNAL_AFTER");
  const char* number = getenv("KAVRIN_SHIM_SIGNAL");
  if (!after || !number || moment != atol(after)) return;
  __atomic_store_n(&sent, 1, __ATOMIC_SEQ_CST);
  const char* from_walk = getenv("KAVRIN_SHIM_SIGNAL_FROM_WALK");
  if (thread_role != 1 && from_walk && *from_walk) {
    __atomic_store_n(&signal_owed, atoi(number), __ATOMIC_SEQ_CST);
    return;
  }
  int saved = errno;
  kill(getpid(), atoi(number));
  errno = saved;
}

/* KAVRIN_SHIM_LATE_FILE: what happens once the program's handler has run. */
static int handler_done;
static void (*program_handlers[NSIG])(int);
/* The C library's syscall(), found before any handler is installed: a
   handler may not look it up. */
static long (*raw_syscall)(long, ...);

/* Appends text to the late file; raw calls only, as a handler may make. */
static void late_line(const char* text) {
  const char* to = getenv("KAVRIN_SHIM_LATE_FILE");
  if (!to || !*to || !raw_syscall) return;
  int saved = errno;
  int fd = (int)raw_syscall(SYS_openat, AT_FDCWD, to, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd >= 0) {
    raw_syscall(SYS_write, fd, text, strlen(text));
    raw_syscall(SYS_close, fd);
  }
  errno = saved;
}

static void after_program_handler(int sig) {
  if (sig > 0 && sig < NSIG && program_handlers[sig]) program_handlers[sig](sig);
  if (!__atomic_exchange_n(&handler_done, 1, __ATOMIC_SEQ_CST)) late_line("signal\n");
}

/* A removal call is about to be made: recorded if the handler has run. */
static const char* path_of_fd(int fd, char* buffer, size_t size);

static void before_removal(int dirfd, const char* path) {
  note_thread();
  if (thread_role != 1) {
    const char* us = getenv("KAVRIN_SHIM_SLOW_OTHERS");
    if (us && *us) usleep((useconds_t)atol(us));
  }
  if (!__atomic_load_n(&handler_done, __ATOMIC_SEQ_CST)) return;
  char dir[4096] = "";
  if (dirfd != AT_FDCWD && path && *path != '/' && !path_of_fd(dirfd, dir, sizeof dir)) snprintf(dir, sizeof dir, "?");
  char line[8500];
  snprintf(line, sizeof line, "removal %ld %s %s%s%s\n", raw_syscall ? raw_syscall(SYS_gettid) : -1L,
           thread_role == 1 ? "walk" : "other", dir, *dir ? "/" : "", path ? path : "");
  late_line(line);
}

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  REAL_SIGACTION();
  const char* late = getenv("KAVRIN_SHIM_LATE_FILE");
  if (!late || !*late || sig <= 0 || sig >= NSIG) return real(sig, act, old);
  if (!raw_syscall) raw_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  struct sigaction mine;
  const struct sigaction* given = act;
  if (act && !(act->sa_flags & SA_SIGINFO) && act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN) {
    mine = *act;
    mine.sa_handler = after_program_handler;
    given = &mine;
  }
  void (*previous)(int) = program_handlers[sig];
  int result = real(sig, given, old);
  if (result != 0) return result;
  if (old && old->sa_handler == after_program_handler) old->sa_handler = previous;
  if (act) program_handlers[sig] = given == &mine ? act->sa_handler : NULL;
  if (given == &mine) {
    static int armed;
    if (!__atomic_exchange_n(&armed, 1, __ATOMIC_SEQ_CST)) late_line("armed\n");
  }
  return result;
}

enum moment { read_end, status_returned, change_coming };

/* Acts when this is the moment KAVRIN_SHIM_ACT_WHEN names, for path. */
static void maybe_act(enum moment now, const char* path) {
  static int acted;
  static const char* const kinds[] = {"read-end:", "status:", "change:"};
  if (__atomic_load_n(&acted, __ATOMIC_SEQ_CST) || !path || !on_walk_thread()) return;
  const char* when = getenv("KAVRIN_SHIM_ACT_WHEN");
  const size_t k = strlen(kinds[now]);
  if (!when || strncmp(when, kinds[now], k) != 0 || !names_match(path, when + k)) return;
  if (!first_time(&acted)) return;
  act();
}

/* The path that an open descriptor names now, in buffer; 0 if unknown. */
static const char* path_of_fd(int fd, char* buffer, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buffer, size - 1);
  if (n < 0) return 0;
  buffer[n] = '\0';
  return buffer;
}

/* An attribute change of path in dirfd is coming. Through a handle (an
   empty path, or the handle's name in /proc), the entry is the one the
   handle names. */
static void before_change(int dirfd, const char* path) {
  if (!getenv("KAVRIN_SHIM_ACT_WHEN") || !path) return;
  char named[4096];
  if (*path == '\0') path = path_of_fd(dirfd, named, sizeof named);
  else if (strncmp(path, "/proc/self/fd/", 14) == 0) path = path_of_fd(atoi(path + 14), named, sizeof named);
  maybe_act(change_coming, path);
}

#define REAL(name, ret, params) \
  static ret(*real) params; \
  if (!real) real = (ret(*) params)dlsym(RTLD_NEXT, name)

/* Wraps a call whose path argument is p: remove and swap before, call, swap after. */
#define AROUND(p, call) \
  do { \
    maybe_remove(p); \
    maybe_swap(p, 0); \
    __typeof__(call) result_ = call; \
    maybe_swap(p, 1); \
    return result_; \
  } while (0)

/* The same for a status query, after which KAVRIN_SHIM_ACT_WHEN=status may act. */
#define STATUS_AROUND(p, call) \
  do { \
    maybe_remove(p); \
    maybe_swap(p, 0); \
    __typeof__(call) result_ = call; \
    maybe_swap(p, 1); \
    maybe_act(status_returned, p); \
    maybe_signal("status"); \
    return result_; \
  } while (0)

/* The same for a removal: recorded if it comes after the handler, and
   counted for KAVRIN_SHIM_SIGNAL_ON=removed when it succeeds. */
#define REMOVAL_AROUND(dirfd, p, call) \
  do { \
    before_removal(dirfd, p); \
    maybe_remove(p); \
    maybe_swap(p, 0); \
    __typeof__(call) result_ = call; \
    maybe_swap(p, 1); \
    maybe_signal("change"); \
    if (result_ == 0) maybe_signal("removed"); \
    return result_; \
  } while (0)

/* The same for an attribute change. */
#define CHANGE_AROUND(p, call) \
  do { \
    maybe_remove(p); \
    maybe_swap(p, 0); \
    __typeof__(call) result_ = call; \
    maybe_swap(p, 1); \
    maybe_signal("change"); \
    return result_; \
  } while (0)

/* KAVRIN_SHIM_TIMES_AT: the second every status reports, or -1. */
static long long frozen_second(void) {
  const char* at = getenv("KAVRIN_SHIM_TIMES_AT");
  return at && *at ? atoll(at) : -1;
}

#define FREEZE_TIMES(st, result) \
  do { \
    long long at_ = frozen_second(); \
    if ((result) == 0 && at_ >= 0) { \
      (st)->st_mtim.tv_sec = (st)->st_ctim.tv_sec = (time_t)at_; \
      (st)->st_mtim.tv_nsec = (st)->st_ctim.tv_nsec = 0; \
    } \
  } while (0)

/* A status query: the STATUS_AROUND steps, with the times frozen in between. */
#define FROZEN_STATUS_AROUND(p, st, call) \
  do { \
    maybe_remove(p); \
    maybe_swap(p, 0); \
    int result_ = call; \
    FREEZE_TIMES(st, result_); \
    maybe_swap(p, 1); \
    maybe_act(status_returned, p); \
    maybe_signal("status"); \
    return result_; \
  } while (0)

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  REAL("fstatat", int, (int, const char*, struct stat*, int));
  FROZEN_STATUS_AROUND(path, st, real(dirfd, path, st, flags));
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  REAL("fstatat64", int, (int, const char*, struct stat64*, int));
  FROZEN_STATUS_AROUND(path, st, real(dirfd, path, st, flags));
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) {
  REAL("statx", int, (int, const char*, int, unsigned, struct statx*));
  maybe_remove(path);
  maybe_swap(path, 0);
  int result = real(dirfd, path, flags, mask, st);
  long long at = frozen_second();
  if (result == 0 && at >= 0) {
    st->stx_mtime.tv_sec = st->stx_ctime.tv_sec = at;
    st->stx_mtime.tv_nsec = st->stx_ctime.tv_nsec = 0;
  }
  maybe_swap(path, 1);
  maybe_act(status_returned, path);
  return result;
}

/* Status of a descriptor: only the times are touched. */
int fstat(int fd, struct stat* st) {
  REAL("fstat", int, (int, struct stat*));
  note_thread();
  int result = real(fd, st);
  FREEZE_TIMES(st, result);
  return result;
}

int fstat64(int fd, struct stat64* st) {
  REAL("fstat64", int, (int, struct stat64*));
  note_thread();
  int result = real(fd, st);
  FREEZE_TIMES(st, result);
  return result;
}

int stat(const char* path, struct stat* st) {
  REAL("stat", int, (const char*, struct stat*));
  FROZEN_STATUS_AROUND(path, st, real(path, st));
}

int stat64(const char* path, struct stat64* st) {
  REAL("stat64", int, (const char*, struct stat64*));
  FROZEN_STATUS_AROUND(path, st, real(path, st));
}

int lstat(const char* path, struct stat* st) {
  REAL("lstat", int, (const char*, struct stat*));
  FROZEN_STATUS_AROUND(path, st, real(path, st));
}

int lstat64(const char* path, struct stat64* st) {
  REAL("lstat64", int, (const char*, struct stat64*));
  FROZEN_STATUS_AROUND(path, st, real(path, st));
}

static void slow_removal(void) {
  const char* us = getenv("KAVRIN_SHIM_SLOW_REMOVAL");
  if (us && *us) usleep((useconds_t)atol(us));
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL("unlinkat", int, (int, const char*, int));
  slow_removal();
  REMOVAL_AROUND(dirfd, path, real(dirfd, path, flags));
}

int unlink(const char* path) {
  REAL("unlink", int, (const char*));
  slow_removal();
  REMOVAL_AROUND(AT_FDCWD, path, real(path));
}

int rmdir(const char* path) {
  REAL("rmdir", int, (const char*));
  REMOVAL_AROUND(AT_FDCWD, path, real(path));
}

int chmod(const char* path, mode_t mode) {
  REAL("chmod", int, (const char*, mode_t));
  before_change(AT_FDCWD, path);
  CHANGE_AROUND(path, real(path, mode));
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  REAL("fchmodat", int, (int, const char*, mode_t, int));
  before_change(dirfd, path);
  CHANGE_AROUND(path, real(dirfd, path, mode, flags));
}

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

/* fchmodat2 has no C library function yet and is reached through syscall():
   watched for KAVRIN_SHIM_ACT_WHEN=change; every other number is passed on
   untouched. The arguments are taken as the six registers a system call has,
   as the C library's own syscall() does, whatever the caller passed; the
   sanitizer is told not to mind the unused ones. */
__attribute__((no_sanitize("address")))
long syscall(long number, ...) {
  REAL("syscall", long, (long, ...));
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_fchmodat2) before_change((int)a[0], (const char*)a[1]);
  long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (number == SYS_fchmodat2) maybe_signal("change");
  return result;
}

/* KAVRIN_SHIM_LATE_FILE: a permission change of a directory handle by a
   thread other than the walk's, and whether the handler had run by then. */
static void note_other_fchmod(int fd, mode_t mode) {
  note_thread();
  const char* late = getenv("KAVRIN_SHIM_LATE_FILE");
  if (thread_role == 1 || !late || !*late) return;
  char path[4096];
  if (!path_of_fd(fd, path, sizeof path)) snprintf(path, sizeof path, "?");
  char line[4200];
  snprintf(line, sizeof line, "fchmod other %s %o %s\n",
           __atomic_load_n(&handler_done, __ATOMIC_SEQ_CST) ? "after" : "before", (unsigned)(mode & 07777), path);
  late_line(line);
}

int fchmod(int fd, mode_t mode) {
  REAL("fchmod", int, (int, mode_t));
  note_other_fchmod(fd, mode);
  int result = real(fd, mode);
  maybe_signal("change");
  return result;
}

ssize_t write(int fd, const void* buffer, size_t count) {
  REAL("write", ssize_t, (int, const void*, size_t));
  note_thread();
  ssize_t result = real(fd, buffer, count);
  if (fd == 1) maybe_signal("write");
  return result;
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
  /* A handle that only names the entry is opened to take its status through it. */
  if (flags & O_PATH) STATUS_AROUND(path, real(dirfd, path, flags, mode));
  AROUND(path, real(dirfd, path, flags, mode));
}

int openat64(int dirfd, const char* path, int flags, ...) {
  REAL("openat64", int, (int, const char*, int, ...));
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  /* A handle that only names the entry is opened to take its status through it. */
  if (flags & O_PATH) STATUS_AROUND(path, real(dirfd, path, flags, mode));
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

/* True when this getdents64 call on fd is the one that must fail because of
   the directory's name. */
static int fails_in_named_directory(int fd) {
  static long calls;
  const char* in = getenv("KAVRIN_SHIM_FAIL_GETDENTS_IN");
  if (!in || !*in) return 0;
  char target[4096];
  if (!path_of_fd(fd, target, sizeof target) || !names_match(target, in)) return 0;
  const char* nth = getenv("KAVRIN_SHIM_FAIL_GETDENTS_CALL");
  return __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) == (nth && *nth ? atol(nth) : 1);
}

ssize_t getdents64(int fd, void* buffer, size_t length) {
  static long calls;
  REAL("getdents64", ssize_t, (int, void*, size_t));
  note_thread();
  const char* fail_at = getenv("KAVRIN_SHIM_FAIL_GETDENTS");
  const int walk = on_walk_thread();
  if (walk && ((fail_at && __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) == atol(fail_at)) ||
               fails_in_named_directory(fd))) {
    errno = EIO;
    return -1;
  }
  ssize_t n = real(fd, buffer, length);
  const char* no_types = getenv("KAVRIN_SHIM_NO_TYPES");
  if (n > 0 && no_types && *no_types == '1') {
    for (ssize_t at = 0; at < n;) {
      struct dirent64* d = (struct dirent64*)((char*)buffer + at);
      d->d_type = DT_UNKNOWN;
      at += d->d_reclen;
    }
  }
  if (n == 0 && walk && getenv("KAVRIN_SHIM_ACT_WHEN")) {
    char named[4096];
    maybe_act(read_end, path_of_fd(fd, named, sizeof named));
  }
  return n;
}

/* KAVRIN_SHIM_CLOCK_AT: the wall clock stands still at the time given. */
int clock_gettime(clockid_t clock, struct timespec* t) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const char* at = getenv("KAVRIN_SHIM_CLOCK_AT");
  if (!at || !*at || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) return real(clock, t);
  char* end = NULL;
  t->tv_sec = (time_t)strtoll(at, &end, 10);
  long nsec = 0, scale = 100000000;
  if (*end == '.')
    for (const char* d = end + 1; *d >= '0' && *d <= '9' && scale > 0; ++d, scale /= 10) nsec += (*d - '0') * scale;
  t->tv_nsec = nsec;
  return 0;
}

/* KAVRIN_SHIM_FS_TYPE: the type every file system is said to be. */
static void fake_fs_type(struct statfs* fs, int result) {
  const char* type = getenv("KAVRIN_SHIM_FS_TYPE");
  if (result == 0 && type && *type) fs->f_type = strtol(type, NULL, 0);
}

int fstatfs(int fd, struct statfs* fs) {
  static int (*real)(int, struct statfs*);
  if (!real) real = (int (*)(int, struct statfs*))dlsym(RTLD_NEXT, "fstatfs");
  const int r = real(fd, fs);
  fake_fs_type(fs, r);
  return r;
}

int statfs(const char* path, struct statfs* fs) {
  static int (*real)(const char*, struct statfs*);
  if (!real) real = (int (*)(const char*, struct statfs*))dlsym(RTLD_NEXT, "statfs");
  const int r = real(path, fs);
  fake_fs_type(fs, r);
  return r;
}

/* KAVRIN_SHIM_STACK_AT_MOST: stacks larger than this are refused. */
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  static void* (*real)(void*, size_t, int, int, int, off_t);
  if (!real) real = (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  const char* most = getenv("KAVRIN_SHIM_STACK_AT_MOST");
  if ((flags & MAP_STACK) && most && *most && length > strtoull(most, NULL, 10)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return real(address, length, protection, flags, fd, offset);
}

/* How many calls of the KAVRIN_SHIM_SIGNAL_ON kind a whole run made. */
__attribute__((destructor)) static void write_moments(void) {
  const char* to = getenv("KAVRIN_SHIM_MOMENTS_FILE");
  if (!to || !*to) return;
  FILE* out = fopen(to, "w");
  if (!out) return;
  fprintf(out, "%ld\n", signal_moments);
  fclose(out);
}

__attribute__((destructor)) static void write_peak(void) {
  const char* to = getenv("KAVRIN_SHIM_PEAK_FILE");
  if (!to || !*to) return;
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return;
  char line[256];
  long peak = -1;
  while (fgets(line, sizeof line, status))
    if (strncmp(line, "VmHWM:", 6) == 0) peak = atol(line + 6);
  fclose(status);
  FILE* out = fopen(to, "w");
  if (!out) return;
  fprintf(out, "%ld\n", peak);
  fclose(out);
}
