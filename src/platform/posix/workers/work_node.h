// A node: one directory the walk has yet to come to, its place in the walk's
// order, and the protocol by which a worker, its children and the walk hand
// it on (settle, finish, take back, release, make children).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "platform/posix/dir_search.h"
#include "platform/posix/workers/handle_share.h"
#include "platform/posix/workers/thread_annotations.h"
#include "platform/posix/workers/worker_pool.h"

// Where a directory comes in the walk's order: its entry index in each level
// from the walk's top, kept as a chain shared with the levels above it, so
// that a deep walk costs one link per level.
struct order_link {
  std::shared_ptr<const order_link> up;
  std::uint32_t index = 0;
  std::uint32_t depth = 0;
};
using walk_order = std::shared_ptr<const order_link>;

// The entry index of up's directory (none: a new top). Throws std::bad_alloc.
walk_order order_below(const walk_order& up, std::uint32_t index);

// Whether the walk comes to a before b (to what lies below a directory before
// the directory itself).
bool comes_before(const order_link* a, const order_link* b);

enum class node_state : unsigned char {
  queued,    // waiting for a worker
  running,   // a worker has it
  settled,   // its own files are done as far as they go; children may run on
  taken,     // the walk took it back before a worker started it: all the walk's
};

struct work_node {
  // Set when the node is made, never changed.
  std::shared_ptr<shared_handle> parent;  // reset under the lock when it is final
  std::string name;
  ino_t ino = 0;  // as the parent's listing gave it
  dev_t dev = 0;  // the parent's device
  walk_order order;
  work_node* up = nullptr;  // the node it was listed in; none for a root node
  int depth = 1;            // levels below the walk's directory that handed it out

  // Under the workers' lock.
  node_state state GUARDED_BY(the_pool.lock) = node_state::queued;
  bool final GUARDED_BY(the_pool.lock) = false;     // no worker will touch it, or anything below it, again
  bool removing GUARDED_BY(the_pool.lock) = false;  // a worker is removing it now
  bool walk_holds GUARDED_BY(the_pool.lock) = false;  // the walk is inside it: it is the walk's to remove
  std::size_t unfinished_children GUARDED_BY(the_pool.lock) = 0;
  bool children_all_removed GUARDED_BY(the_pool.lock) = true;
  // Written under the lock; the walk reads it without, once the node is final.
  bool removed = false;  // a worker removed it in its parent

  // Written by its worker before it settles; the walk reads them after that.
  // (listed is written under the lock as it settles, and the walk may clear
  // it once the node is final.)
  bool listed = false;    // opened, checked and read: the fields below are valid
  struct stat status {};  // the directory's own
  dir_contents contents;  // types filled in; moved out when the walk takes them
  bool contents_taken = false;  // under the lock, read by the walk alone after it settles
  std::vector<bool> done;       // per entry of contents
  bool files_all_done = false;  // every entry but subdirectories done
  // The worker's until it settles, then the walk's alone (workers finishing
  // a child never look at its parent's lists).
  std::vector<std::unique_ptr<work_node>> children;  // by increasing entry index
  std::vector<std::uint32_t> child_index;            // the entry each child is
  std::vector<std::uint32_t> subdirectories;         // every entry that is one
  // Under the lock: subdirectories[0..made-1] were made into nodes or left to
  // the walk, live of those nodes the walk has not released yet, no_more once
  // no further one will be made, left_to_walk once one of them is the walk's
  // (the node then stays).
  std::size_t made GUARDED_BY(the_pool.lock) = 0;
  std::size_t live GUARDED_BY(the_pool.lock) = 0;
  bool no_more GUARDED_BY(the_pool.lock) = false;
  bool left_to_walk GUARDED_BY(the_pool.lock) = false;
  // While children may open below it, or while its directory is opened up.
  // Set by its worker (under the lock) and read by it without, before the
  // node settles; other threads read it only under the lock (a worker
  // removing a child opens the directory up through it). Reset under the
  // lock when the node is final.
  std::shared_ptr<shared_handle> self;
  // Under the lock: owner write was added to its directory, through self, so
  // that entries could be removed there (by its worker, or by one removing
  // a child of it), and the permissions it had before. The record is put
  // back when the node is final and not removed, unless the walk has taken
  // it over for the directory it holds (node_take_opened_up).
  bool opened_up GUARDED_BY(the_pool.lock) = false;
  mode_t original_mode GUARDED_BY(the_pool.lock) = 0;

  // The walk's own: it has finished with the node, and asks its record no more.
  bool walk_done = false;
  bool released GUARDED_BY(the_pool.lock) = false;  // by workers_release, itself or with a node above

  work_node* child_at(std::size_t index) const;
};

// Whether n still has subdirectories to be made into nodes as the walk comes
// to it: it is not finished until then.
bool node_waiting_for_more(const work_node* n) REQUIRES(the_pool.lock);

// The worker settles n: listed says whether its record holds, cut that the
// subdirectories not made into nodes by now are the walk's. n is finished
// at once if nothing below it is still to come.
void node_settle(work_node* n, bool listed, bool cut) REQUIRES(the_pool.lock);

// n is done with for good: no worker touches it or anything below it again.
// Removes it in its parent if it is complete, with the lock let go around
// that one call, and finishes the parent too if n was its last piece.
void node_finish(work_node* n) REQUIRES(the_pool.lock);

// No more of n's subdirectories will be made into nodes: those left are the
// walk's, and n is finished once its nodes are.
void node_make_no_more(work_node* n) REQUIRES(the_pool.lock);

// Takes back a queued node: it and everything below it are the walk's.
void node_take_back(work_node* n) REQUIRES(the_pool.lock);

// Takes back every queued node below settled n, and makes no more there.
void node_take_back_below(work_node* n) REQUIRES(the_pool.lock);

// The walk has taken n's contents: they no longer count against the limits.
void node_contents_taken(work_node* n) REQUIRES(the_pool.lock);

// n and everything below it stop counting against the limits.
void node_release(work_node* n) REQUIRES(the_pool.lock);

// A removal in n's directory was refused (EACCES or EPERM): opens it up by
// the walk's rule (it lacks owner write, and this user may open it up),
// through n's own handle, and records it. True if it is opened up now, by
// this call or an earlier one, so that the removal is worth one more try;
// never once the walk holds n, n is final, or the run is stopping.
bool node_open_up(work_node* n) REQUIRES(the_pool.lock);

// The walk, holding n's directory (it has entered n), takes over the record
// of its opening up: true with the permissions to put back, which are then
// the walk's to restore, and no worker opens it up again.
bool node_take_opened_up(work_node* n, mode_t* original_mode) REQUIRES(the_pool.lock);

// Makes nodes of n's next subdirectories, entries of c, up to the window,
// and queues them; those before entry walk_from are the walk's own (it has
// come to or passed them). False if memory ran out: the nodes made before
// are queued.
bool node_make_children(work_node* n, const dir_contents& c, std::size_t walk_from) REQUIRES(the_pool.lock);
