// What one service call tells the next: the status dos_stat just took of a
// path answers the calls on that same path that follow at once with nothing
// changed between (the listing's own status query, the attribute change, the
// removal's lookup), with the handle it was taken through where the entry's
// directory is one others may change; and the handle of a directory whose
// search has just ended is kept for the attribute change the walk makes of
// that directory right after, decided and made through the handle with no
// lookup by name. At most one of the two is remembered at a time.
#include "platform/posix/planner.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host_errors.h"

namespace {

// The status just taken of an entry, for the next call.
struct status_memo {
  bool valid = false;
  int pinned_fd = -1;  // the handle the status was taken through, if any
  entry_ref ref;
  std::string host;  // outside a walk: the host path (from the working directory)
  bool must_be_directory = false;
  struct stat status {};
};

// The handle of the directory whose search just ended.
struct kept_handle {
  int fd = -1;
  entry_ref dir;
  mode_t mode = 0;  // 0: not known, asked of the handle
};

struct next_call_memory {
  status_memo status;
  kept_handle directory;
};

next_call_memory remembered;

void forget_status() {
  status_memo& memo = remembered.status;
  memo.valid = false;
  if (memo.pinned_fd >= 0) ::close(memo.pinned_fd);
  memo.pinned_fd = -1;
}

void release_directory() {
  kept_handle& kept = remembered.directory;
  if (kept.fd < 0) return;
  ::close(kept.fd);
  kept.fd = -1;
}

// The status of t, for the next call on ref.
void remember(const entry_ref& ref, const target& t) {
  status_memo& memo = remembered.status;
  memo.ref = ref;
  if (t.dir) memo.host.clear();
  else memo.host = t.host;
  memo.must_be_directory = t.must_be_directory;
  memo.status = t.status;
  memo.valid = true;
}

}  // namespace

void planner_note_status(const entry_ref& ref, const target& t) {
  status_memo& memo = remembered.status;
  const int pinned = memo.pinned_fd;
  memo.pinned_fd = -1;
  const bool same_pin = pinned >= 0 && memo.ref == ref;
  forget_status();
  release_directory();  // one thing is remembered for the next call
  // Outside a walk, a lookup's own directory handle goes with the lookup.
  const bool keep = t.have_status && (t.dir || t.dirfd == AT_FDCWD);
  if (keep) remember(ref, t);
  if (keep && same_pin) memo.pinned_fd = pinned;
  else if (pinned >= 0) ::close(pinned);
}

bool planner_recall_status(const entry_ref& ref, target* t) {
  const status_memo& memo = remembered.status;
  if (!memo.valid || !(memo.ref == ref)) return false;
  t->status = memo.status;
  t->have_status = true;
  return true;
}

bool planner_recall_lookup(const char* path, target* t) {
  const status_memo& memo = remembered.status;
  if (!memo.valid || memo.ref.dir_serial != 0 || held_innermost() || memo.ref.text != path) return false;
  t->host = memo.host;
  t->dirfd = AT_FDCWD;
  t->name = t->host.c_str();
  t->must_be_directory = memo.must_be_directory;
  t->status = memo.status;
  t->have_status = true;
  return true;
}

int planner_pin_entry(const entry_ref& ref, target* t) {
  forget_status();
  int fd;
  while ((fd = openat(t->dirfd, t->name, O_PATH | O_NOFOLLOW | O_CLOEXEC)) < 0) {
    // Out of handles: the status is taken as the plain walk takes it, and
    // the change decided afresh through a handle of its own.
    if (errno == EMFILE || errno == ENFILE) {
      if (held_free_a_handle(t->dirfd)) continue;
      return 0;
    }
    return fail_with_errno();
  }
  if (fstat(fd, &t->status) != 0) {
    const int r = fail_with_errno();
    ::close(fd);
    return r;
  }
  t->have_status = true;
  remembered.status.pinned_fd = fd;
  remembered.status.ref = ref;  // planner_note_status keeps the handle for this entry
  return 0;
}

int planner_pinned_entry(const entry_ref& ref) {
  const status_memo& memo = remembered.status;
  return memo.valid && memo.pinned_fd >= 0 && memo.ref == ref ? memo.pinned_fd : -1;
}

bool planner_keep_directory(int fd, const entry_ref& dir, mode_t known_mode) {
  forget_status();  // one thing is remembered for the next call
  release_directory();
  kept_handle& kept = remembered.directory;
  try {
    kept.dir = dir;
  } catch (const std::bad_alloc&) {
    return false;
  }
  kept.fd = fd;
  kept.mode = known_mode;
  return true;
}

int planner_kept_directory(const entry_ref& dir, mode_t* known_mode) {
  const kept_handle& kept = remembered.directory;
  if (kept.fd < 0 || !(kept.dir == dir)) return -1;
  *known_mode = kept.mode;
  return kept.fd;
}

void planner_forget() {
  forget_status();
  release_directory();
}

bool planner_release_spare_handle(int keep_fd) {
  if (remembered.status.pinned_fd >= 0 && remembered.status.pinned_fd != keep_fd) {
    forget_status();
    return true;
  }
  const int kept = remembered.directory.fd;
  if (kept >= 0 && kept != keep_fd) {
    release_directory();
    return true;
  }
  return false;
}
