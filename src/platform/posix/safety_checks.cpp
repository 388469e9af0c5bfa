// The rules for opening up, for what a worker may take, and for reopening.
#include "platform/posix/safety_checks.h"

#include "platform/posix/host_facts.h"

bool may_open_up(const struct stat& dir) {
  const uid_t me = effective_uid();
  // Mode 0555 passes for its owner or for root; 0755 fails even for root, as owner write is
  // already there.
  return (dir.st_mode & S_IWUSR) == 0 && (dir.st_uid == me || me == 0);
}

bool others_may_change(const struct stat& dir) {
  // A foreign owner counts whatever the mode, since an owner can chmod at will.
  return dir.st_uid != effective_uid() || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool worker_may_take(const struct stat& st, dev_t parent_dev, bool named_entry) {
  return S_ISDIR(st.st_mode) && st.st_dev == parent_dev && named_entry && !is_host_root(st) &&
         !others_may_change(st);
}

bool is_same_directory(const struct stat& st, dev_t dev, ino_t ino) {
  // Inode numbers repeat across devices, so both must match.
  return S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}
