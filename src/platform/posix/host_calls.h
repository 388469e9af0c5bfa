// Inside the platform layer only: the host calls that change the file system,
// each made at once and without following a symbolic link. 0, or -1 with
// error_code.
#pragma once

#include <sys/types.h>

struct held_dir;

// The permissions a DOS attribute change makes of current: bit 0x80 set adds
// owner write, clear removes every write permission. False when nothing is to
// change: a link has no attributes here (its target is not ours to touch), or
// the permissions are already so.
bool mode_to_set(mode_t current, unsigned dos_mode, mode_t* wanted);

// Sets the permissions of the entry an O_PATH handle was opened on.
int chmod_handle(int fd, mode_t mode);

// Sets the permissions of name in dirfd, never through a link.
int chmod_no_follow(int dirfd, const char* name, mode_t mode);

// The attribute change, decided from the status of a handle opened on the
// entry itself and made through that handle: the change lands on the very
// file examined even if the name is swapped meanwhile. must_be_directory
// fails (code 2) anything else.
int change_mode_pinned(int dirfd, const char* name, unsigned dos_mode, bool must_be_directory);

// The attribute change of the directory open on fd, made through fd and
// decided from known_mode, its type and permissions, or from fd when that is 0.
int change_mode_of_directory(int fd, unsigned dos_mode, mode_t known_mode);

// Removes name in dirfd (flags 0 or AT_REMOVEDIR). On DOS a directory's
// read-only attribute does not protect its entries: when the removal is
// refused because the directory lacks owner write and this user owns it (or
// may do anything), the directory is opened up for it. level is the held
// directory holding the entry, which gets its permissions back when the walk
// leaves it; without one, dirfd and name may be a path, and its directory is
// put back at once.
int remove_opening_up(held_dir* level, int dirfd, const char* name, int flags);
