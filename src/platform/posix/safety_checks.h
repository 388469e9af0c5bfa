// Inside the platform layer only: the one copy of each rule that says what
// kavrin may do to a directory or a handle. The walk's services and the
// worker threads call these same functions; none is restated elsewhere.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Whether a directory whose removal of an entry was refused may be opened up
// (given owner write) for it: it lacks owner write, and this user owns it or
// may do anything. On DOS a read-only directory does not protect its entries.
bool may_open_up(const struct stat& dir);

// Whether others than this user may change the directory's entries: it is
// not this user's, or group or others may write it.
bool others_may_change(const struct stat& dir);

// Whether a worker may take the directory it opened, of status st, as the
// entry named in its parent (on device parent_dev): a directory on that
// device, the one the listing named (named_entry: by inode, or by the name's
// own status where the listing gives none), not the host's root, and one
// nobody but this user may change.
bool worker_may_take(const struct stat& st, dev_t parent_dev, bool named_entry);

// Whether a handle reopened on a directory (by ".." or by name) is the
// directory it stands for, by device and inode.
bool is_same_directory(const struct stat& st, dev_t dev, ino_t ino);
