/* The floor: about the least work one thread can do to remove a tree, or to change the
 * write permissions of everything in it, on Linux. bench.py times it beside kavrin and the
 * coreutils command, so that kavrin's cost can be read against what the kernel alone costs.
 *
 * usage: floor remove|clear|set PATH...
 *
 *   remove  removes each PATH and everything below it (like rm -rf)
 *   clear   adds owner write to every file and directory (like chmod -R u+w)
 *   set     removes every write permission (like chmod -R a-w)
 *
 * Directories are opened relative to their parent's handle and read whole with getdents64
 * into one large buffer; names are worked on relative to the directory's handle. d_type
 * answers "is it a directory" without a stat wherever the file system fills it in. Each
 * directory's entries are taken in inode order, which keeps ext4's inode table reads and
 * writes sequential. The walk is iterative; at most max_open handles stay open, deeper
 * levels close their far ancestors and reopen them through ".." on the way back up
 * (checked against the device and inode the handle had), so any depth works.
 *
 * Symbolic links are never followed: removed as names, left alone by clear and set.
 * Any failure is printed on standard error; the exit status is then 1. The host's root
 * directory and operands ending in "." or ".." are refused. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

enum mode { do_remove, do_clear, do_set };

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

/* One entry kept from a listing: its inode (the sort key) and its name's offset in the
 * frame's name block. */
struct entry {
  uint64_t ino;
  size_t name;
  unsigned char type;
};

/* One directory being worked on. */
struct frame {
  int fd;                 /* -1 while closed to save handles */
  dev_t dev;              /* what fd was, to check a reopen through ".." */
  ino_t ino;
  const char *name;       /* in the parent's name block (or the operand) */
  char *names;            /* the subdirectories' names, NUL-terminated */
  struct entry *dirs;     /* subdirectories still to visit, in inode order */
  size_t dir_count, next;
  int writable_retry;     /* remove: owner write already added after a refusal */
};

static enum mode run_mode;
static int failed;
static size_t max_open;

enum { listing_buffer_size = 1 << 20 };
static char *listing_buffer;

/* Growing arrays for one listing, reused for every directory. */
static struct entry *files, *subdirs;
static size_t file_cap, subdir_cap;
static char *file_names, *subdir_names;
static size_t file_names_cap, subdir_names_cap;

static void fail(const char *what, const char *name) {
  fprintf(stderr, "floor: %s %s: %s\n", what, name, strerror(errno));
  failed = 1;
}

static void *grow(void *block, size_t *capacity, size_t needed, size_t size) {
  if (needed <= *capacity) return block;
  size_t wanted = *capacity ? *capacity : 64;
  while (wanted < needed) wanted *= 2;
  void *grown = realloc(block, wanted * size);
  if (grown == NULL) {
    fprintf(stderr, "floor: out of memory\n");
    exit(2);
  }
  *capacity = wanted;
  return grown;
}

static int by_inode(const void *a, const void *b) {
  uint64_t x = ((const struct entry *)a)->ino, y = ((const struct entry *)b)->ino;
  return x < y ? -1 : x > y;
}

static int is_dot_or_dot_dot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

static void add(struct entry **list, size_t *count, size_t *cap, char **names, size_t *used,
                size_t *names_cap, uint64_t ino, unsigned char type, const char *name) {
  size_t len = strlen(name) + 1;
  *list = grow(*list, cap, *count + 1, sizeof **list);
  *names = grow(*names, names_cap, *used + len, 1);
  memcpy(*names + *used, name, len);
  (*list)[*count] = (struct entry){ino, *used, type};
  ++*count;
  *used += len;
}

/* Reads the whole directory: its subdirectories go to subdirs, everything else to files
 * (clear and set put every entry in files: each needs its own status anyway). Entries whose
 * type the file system does not give are looked at with fstatat. */
static int read_listing(int fd, const char *name, size_t *file_count, size_t *file_used,
                        size_t *dir_count, size_t *dir_used) {
  *file_count = *file_used = *dir_count = *dir_used = 0;
  for (;;) {
    long got = syscall(SYS_getdents64, fd, listing_buffer, listing_buffer_size);
    if (got < 0) {
      fail("reading", name);
      return -1;
    }
    if (got == 0) return 0;
    for (long at = 0; at < got;) {
      struct linux_dirent64 *d = (struct linux_dirent64 *)(listing_buffer + at);
      at += d->d_reclen;
      if (is_dot_or_dot_dot(d->d_name)) continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          fail("examining", d->d_name);
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR && run_mode == do_remove)
        add(&subdirs, dir_count, &subdir_cap, &subdir_names, dir_used, &subdir_names_cap,
            d->d_ino, type, d->d_name);
      else
        add(&files, file_count, &file_cap, &file_names, file_used, &file_names_cap,
            d->d_ino, type, d->d_name);
    }
  }
}

/* The permissions clear or set give to a mode. */
static mode_t changed_mode(mode_t mode) {
  mode &= 07777;
  return run_mode == do_clear ? (mode | S_IWUSR) : (mode & ~(mode_t)(S_IWUSR | S_IWGRP | S_IWOTH));
}

/* clear/set on one entry of dir; 1 when it is a directory to descend into. */
static int change_entry(int dir, const char *name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail("examining", name);
    return 0;
  }
  if (S_ISLNK(st.st_mode)) return 0;
  mode_t wanted = changed_mode(st.st_mode);
  if (wanted != (st.st_mode & 07777) && fchmodat(dir, name, wanted, 0) != 0)
    fail("changing", name);
  return S_ISDIR(st.st_mode);
}

/* remove: unlinks a name in dir; a refusal by a read-only directory adds owner write to
 * the directory once and tries again. */
static int remove_name(struct frame *f, const char *name, int flags) {
  if (unlinkat(f->fd, name, flags) == 0) return 0;
  if ((errno == EACCES || errno == EPERM) && !f->writable_retry) {
    struct stat st;
    f->writable_retry = 1;
    if (fstat(f->fd, &st) == 0 && fchmod(f->fd, (st.st_mode & 07777) | S_IWUSR | S_IXUSR) == 0 &&
        unlinkat(f->fd, name, flags) == 0)
      return 0;
  }
  return -1;
}

/* Works on a directory's own entries (not its subdirectories' contents) and fills the
 * frame's list of subdirectories. */
static void open_frame(struct frame *f) {
  size_t file_count, file_used, dir_count, dir_used;
  f->names = NULL;
  f->dirs = NULL;
  f->dir_count = f->next = 0;
  f->writable_retry = 0;
  if (read_listing(f->fd, f->name, &file_count, &file_used, &dir_count, &dir_used) != 0) return;
  qsort(files, file_count, sizeof *files, by_inode);
  if (run_mode == do_remove) {
    for (size_t i = 0; i < file_count; ++i) {
      const char *name = file_names + files[i].name;
      if (remove_name(f, name, 0) != 0) fail("removing", name);
    }
  } else {
    for (size_t i = 0; i < file_count; ++i) {
      const char *name = file_names + files[i].name;
      if (change_entry(f->fd, name))
        add(&subdirs, &dir_count, &subdir_cap, &subdir_names, &dir_used, &subdir_names_cap,
            files[i].ino, DT_DIR, name);
    }
  }
  if (dir_count == 0) return;
  qsort(subdirs, dir_count, sizeof *subdirs, by_inode);
  f->dirs = malloc(dir_count * sizeof *f->dirs);
  f->names = malloc(dir_used);
  if (f->dirs == NULL || f->names == NULL) {
    fprintf(stderr, "floor: out of memory\n");
    exit(2);
  }
  memcpy(f->dirs, subdirs, dir_count * sizeof *f->dirs);
  memcpy(f->names, subdir_names, dir_used);
  f->dir_count = dir_count;
}

static int open_directory(int parent, const char *name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/* Closes a far ancestor's handle, remembering what it was. */
static void park(struct frame *f) {
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    fail("examining", f->name);
    return;  /* keep it open: better out of handles than lost */
  }
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  close(f->fd);
  f->fd = -1;
}

/* Reopens a parked ancestor from its child's handle. */
static void unpark(struct frame *f, int child_fd) {
  struct stat st;
  f->fd = openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f->fd < 0 || fstat(f->fd, &st) != 0 || st.st_dev != f->dev || st.st_ino != f->ino) {
    fprintf(stderr, "floor: %s moved while its tree was worked on\n", f->name);
    exit(2);
  }
}

/* The whole tree below an open directory handle; fd is closed at the end. */
static void walk(int fd, const char *name) {
  struct frame *stack = NULL;
  size_t cap = 0, depth = 0, parked = 0;
  stack = grow(stack, &cap, 1, sizeof *stack);
  stack[0] = (struct frame){.fd = fd, .name = name};
  open_frame(&stack[0]);
  depth = 1;
  while (depth > 0) {
    struct frame *top = &stack[depth - 1];
    if (top->next < top->dir_count) {
      const char *child = top->names + top->dirs[top->next++].name;
      int child_fd = open_directory(top->fd, child);
      if (child_fd < 0) {
        fail("opening", child);
        continue;
      }
      if (depth - parked >= max_open) park(&stack[parked++]);
      stack = grow(stack, &cap, depth + 1, sizeof *stack);
      stack[depth] = (struct frame){.fd = child_fd, .name = child};
      open_frame(&stack[depth]);
      ++depth;
      continue;
    }
    /* Done with this directory: its handle goes, then (remove) the directory itself. */
    --depth;
    if (depth > 0) {
      struct frame *parent = &stack[depth - 1];
      if (parent->fd < 0) {
        unpark(parent, top->fd);
        --parked;
      }
      close(top->fd);
      if (run_mode == do_remove && remove_name(parent, top->name, AT_REMOVEDIR) != 0)
        fail("removing", top->name);
    } else {
      close(top->fd);
    }
    free(top->dirs);
    free(top->names);
  }
  free(stack);
}

/* Refuses the host's root, however named, and operands whose last component is "." or "..".
 * Any other name without a trailing "/" is an entry in a directory, which the root is not
 * (a symbolic link to it is removed, not followed): only those pay for realpath. */
static int refused(const char *path) {
  size_t len = strlen(path);
  while (len > 1 && path[len - 1] == '/') --len;
  const char *last = path;
  for (size_t i = 0; i + 1 < len; ++i)
    if (path[i] == '/') last = path + i + 1;
  size_t last_len = (size_t)(path + len - last);
  if ((last_len == 1 && last[0] == '.') || (last_len == 2 && last[0] == '.' && last[1] == '.')) {
    fprintf(stderr, "floor: refusing %s\n", path);
    return 1;
  }
  if (path[0] != '\0' && path[strlen(path) - 1] != '/') return 0;
  char *real = realpath(path, NULL);
  if (real != NULL && strcmp(real, "/") == 0) {
    fprintf(stderr, "floor: refusing the root directory (%s)\n", path);
    free(real);
    return 1;
  }
  free(real);
  return 0;
}

static void operand(const char *path) {
  if (refused(path)) {
    failed = 1;
    return;
  }
  if (run_mode == do_remove) {
    /* A file goes at the first call; Linux refuses a directory with EISDIR. */
    if (unlinkat(AT_FDCWD, path, 0) == 0) return;
    if (errno != EISDIR) {
      fail("removing", path);
      return;
    }
    int fd = open_directory(AT_FDCWD, path);
    if (fd < 0) {
      fail("opening", path);
      return;
    }
    walk(fd, path);
    if (unlinkat(AT_FDCWD, path, AT_REMOVEDIR) != 0) fail("removing", path);
    return;
  }
  if (change_entry(AT_FDCWD, path)) {
    int fd = open_directory(AT_FDCWD, path);
    if (fd < 0) {
      fail("opening", path);
      return;
    }
    walk(fd, path);
  }
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor remove|clear|set PATH...\n");
    return 2;
  }
  if (strcmp(argv[1], "remove") == 0) run_mode = do_remove;
  else if (strcmp(argv[1], "clear") == 0) run_mode = do_clear;
  else if (strcmp(argv[1], "set") == 0) run_mode = do_set;
  else {
    fprintf(stderr, "floor: unknown mode %s (remove, clear or set)\n", argv[1]);
    return 2;
  }
  /* Leaves room for standard descriptors and the walk's own openat of a child. */
  struct rlimit limit;
  max_open = 64;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur > 96)
    max_open = limit.rlim_cur - 32;
  if (max_open > 4096) max_open = 4096;
  const char *tight = getenv("FLOOR_MAX_OPEN");  /* lets a check force the reopening path */
  if (tight != NULL && atoi(tight) >= 2) max_open = (size_t)atoi(tight);
  listing_buffer = malloc(listing_buffer_size);
  if (listing_buffer == NULL) {
    fprintf(stderr, "floor: out of memory\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) operand(argv[i]);
  return failed;
}
