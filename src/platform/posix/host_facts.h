// Inside the platform layer only: what kavrin asks the host once and every
// part then shares: who it runs as, which directory is the host's root, how
// many handles it may hold. One copy of each, so no part can see another.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// The effective user, looked up at the first call after a reset.
uid_t effective_uid();

// Whether st is the host's root directory, by device and inode. The root's
// identity is looked up at the first call after a reset.
bool is_host_root(const struct stat& st);

// Tests cannot make a scratch directory the host's root: this one stands for
// it until the next reset, for every part that asks.
void host_root_stand_in(const struct stat& st);

// The open-file limit, raised to the host's hard limit at the first call (a
// deep walk holds a handle per level). 0 when the host sets none.
std::size_t open_file_limit();

// Looks up the user and the root now, before threads start that read them.
void host_facts_look_up();

// The next call of each looks again (a run after a test changed users or roots).
void host_facts_forget();
