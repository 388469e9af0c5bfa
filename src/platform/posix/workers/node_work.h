// What a worker does with one node: opens it, checks that it may take it,
// reads and types its entries, removes its files and makes nodes of its
// subdirectories, then settles it.
#pragma once

#include "platform/posix/workers/work_node.h"

// Runs n, which this worker has just taken from the queue (its state
// running). Called without the lock; takes it only to make children and to
// settle n.
void run_node(work_node* n) EXCLUDES(the_pool.lock);
