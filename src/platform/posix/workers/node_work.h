// What a worker does with one node: opens it, checks that it may take it,
// reads and types its entries, removes its files and makes nodes of its
// subdirectories, then settles it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/posix/workers/work_node.h"

// Whether the directory a worker opened, of status opened, is the entry its
// parent's listing named with inode listed. Some file systems (FUSE without
// inode numbers, for one) list every entry with an inode they do not know:
// the name's own status (named, never through a link; none if it failed)
// then says which directory it leads to, as the walk's own status query
// before its search would.
bool is_listed_entry(ino_t listed, const struct stat& opened, const struct stat* named);

// Runs n, which this worker has just taken from the queue (its state
// running). Called without the lock; takes it only to make children and to
// settle n.
void run_node(work_node* n) EXCLUDES(the_pool.lock);
