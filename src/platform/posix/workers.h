// Inside the platform layer only, and used by the planner alone: threads that
// remove whole directories ahead of a removing walk.
//
// A node is one directory the walk has yet to come to. A worker opens it
// relative to its parent's handle (never through a link, never onto another
// device), checks that it is the directory the parent's listing named and one
// that nobody else may change, reads it, and makes nodes of its
// subdirectories as it finds them, a window at a time, so that they run while
// it removes its files (in inode order, a long run of them shared with
// threads beside it): the walk makes the next ones as it
// finishes with those before them, and any it comes to first are its own.
// A node whose every entry went and whose every subdirectory was removed is
// removed in its parent by the worker that settles its last piece. The first
// failure ends the work on a node (threads beside it end with the chunk each
// is on, recording what went): what is left, and its subdirectories not
// made into nodes by then, are the walk's. A removal refused in a node's
// directory for want of write (a file of its own, or a subdirectory's own
// removal there) opens it up by the walk's rule (may_open_up, in
// safety_checks), through the node's own handle, and the node records it;
// the directory gets its permissions back, through that handle, when the
// node is final and not removed (a failure inside, a removal in its parent
// refused, a stop, memory or handles running out), unless the walk has
// entered it first and taken the record over: the walk then puts it back as
// if it had opened it up itself (when it leaves it, when it sheds its handle,
// or on its way out of a stop). A directory removed needs nothing. Workers
// never open up a directory the walk holds, never touch a name the walk
// cannot spell, and record only what succeeded; they touch nothing the walk's
// thread owns (error_code, progress, the held directories).
//
// The threads, and what each may touch:
//
// - The first thread (posix/start.cpp) starts the walk's thread on a large
//   stack with every signal blocked, then only waits to join it. It touches
//   nothing here. (Where no such stack can be had, it runs the walk itself.)
// - The walk's thread runs the command and makes every call declared here
//   (through the planner, posix/planner/). It owns error_code, progress, the held
//   directories and the nodes themselves: it makes root nodes, and frees
//   every node once released. While it waits for a node a worker is on, it
//   wakes every 20 ms (and every 256 of its own files in a stretch it
//   shares) to hand out more of the directories it is inside, so that the
//   workers are not left idle behind it. Signal handlers (interruption.cpp) run on it
//   alone, since every other thread starts inside a signals_blocked scope;
//   a handler only stores atomics and writes one byte to a pipe.
// - The workers (workers/worker_threads.cpp): each waits for a node under the
//   lock, runs it without the lock (workers/node_work.cpp), and settles it
//   under the lock. A worker owns the node it runs until it settles it, and
//   its own read buffer and growth measure.
// - The threads beside the walk or a worker (workers/side_removal.h): on
//   a long stretch of files of one directory, one of them and more while
//   their owner's unlinks mostly wait (at most seven in the whole process),
//   all started and joined by the owner, the walk or the worker running that
//   node. They read the stretch they were given, which the owner leaves
//   unchanged until the join, take its entries through the record's atomic
//   count (as the owner takes its own share), write only the removed flags
//   of the entries each took, and never take the lock.
//
// The one lock, the_pool.lock, guards the pool (queue, threads, idle count,
// the node the walk waits on, the counts of nodes and entries held) and
// every node field marked GUARDED_BY in workers/work_node.h; removed,
// listed and contents_taken are written under it too. Functions that need
// it say REQUIRES and check it at run time (workers_mutex::assert_held). It
// is let go only: while a worker runs a node (its host calls: open, status,
// read, type, unlink; it is taken again to make children and to settle);
// around the unlinkat by which node_finish removes a complete node in its
// parent (the node is marked removing meanwhile: workers_enter waits for
// that to end, and a finish of the node another path comes to returns, the
// one under way being the only one); and while a thread waits on one of the pool's condition
// variables. The fstat and fchmod that open a node's directory up, and the
// fchmod that puts it back, are made with it held (once a directory), so
// that a change and its record are one to every thread.
//
// The settle rule: before a node settles, its worker alone writes status,
// contents (and their types), done, files_all_done, subdirectories, children,
// child_index and self. node_settle then, under the lock, sets listed and
// state = settled. The walk reads those fields only after it has seen the
// node settled under the lock (workers_claim, workers_wait_final), so the
// lock orders every write before its read. From then on its worker is done
// with it, and done, contents, children and child_index are the walk's; a
// worker finishing one of its children reads its state, listed,
// files_all_done and subdirectories' size, and writes only GUARDED_BY fields
// and removed, all under the lock. A node's record of its opening up
// (opened_up, original_mode) is written under the lock by whichever worker
// opens it up, while the node is neither final nor held by the walk, and by
// node_finish as it puts it back; the walk takes it over under the lock
// (workers_take_opened_up) once workers_enter has marked the node as the
// walk's, after which no worker opens it up again. A node's removed flag is read by the walk without the lock only
// once it has seen the node final under the lock; finish writes it before
// final. The parent handle and name are set before the node is queued and
// read by its worker without the lock; only node_finish resets parent, once
// the node has settled or was taken back unstarted.
//
// Atomics, read without the lock:
// - the_pool.quitting: set and cleared under the lock (workers_stop,
//   workers_queue); read between host calls so that a stop ends a node at
//   its next call (a late read costs one call, never a result: whatever a
//   worker leaves is the walk's).
// - a stretch's count of entries taken (side_removal::next): each thread,
//   its owner's too, moves it on by one fetch-and-add per chunk, so that no
//   entry is taken twice (an owner whose call fails moves it to the end);
//   the join orders the removed flags before the owner reads them. The
//   process's count of threads beside an owner: a place is taken by
//   compare-and-swap, so the bound is never passed.
// - the workers' count of handles and their share (workers/handle_share.cpp):
//   each place is taken by compare-and-swap, so the share is never passed.
// - the signal that asked for a stop (interruption.cpp, stop_requested),
//   stored by the handler.
// - the_pool.listings_untyped: a test's, set before nodes are queued.
// - workers_mutex's owner: each thread stores only its own id.
//
// Every call here is made by the walk's thread, except where said.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <vector>

#include "platform/posix/dir_search.h"
#include "platform/posix/workers/handle_share.h"
#include "platform/posix/workers/side_removal.h"
#include "platform/posix/workers/work_node.h"

// Queues root nodes (made by the caller, their order and parent set), and
// starts the workers if none run yet. The nodes stay owned by the caller.
void workers_queue(const std::vector<work_node*>& nodes);

// How many of parent's children (the nodes made below it, those the walk
// has not let go) no worker will touch again.
std::size_t workers_count_final(const work_node* parent);

// The walk comes to n. A queued node is taken back (the walk does it); a
// running one is waited for until it settles, the wait let go every so
// often for meanwhile (if any) to run. Returns the state then.
node_state workers_claim(work_node* n, void (*meanwhile)() = nullptr);

// The walk starts its search of n, which has settled: true if a worker has
// removed it already; otherwise no worker will remove it from now on.
bool workers_enter(work_node* n);

// The walk has entered n (workers_enter) and holds its directory: true with
// the permissions to put back if a worker opened it up, which the walk then
// puts back itself, as if it had opened it up; no worker opens it up again.
bool workers_take_opened_up(work_node* n, mode_t* original_mode);

// Waits until no worker touches n or anything below it again; nodes below it
// still queued are taken back first.
void workers_wait_final(work_node* n);

// The walk has moved n's contents out (or let them go): they no longer count
// against the workers' limits.
void workers_contents_taken(work_node* n);

// The walk has finished with n (it is final): n and everything below it stop
// counting against the workers' limits. The caller frees it.
void workers_release(work_node* n);

// The walk, in n's listing c (the contents it took from n), has come to
// entry index at: subdirectories up to there not made into nodes are its
// own; nodes are made of the next ones, up to the window. n is one the walk
// has entered (workers_enter), so no worker removes it meanwhile.
void workers_make_more(work_node* n, const dir_contents& c, std::size_t at);

// Whether workers may be given more nodes: the handle share and the limits
// allow, and the run is not stopping.
bool workers_may_take_more();

// Stops the workers after the node each is on, takes back every queued node,
// and joins them. Nodes are left final, still owned by their makers.
void workers_stop();
