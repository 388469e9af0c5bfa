// Inside the platform layer only, and used by the planner alone: threads that
// remove whole directories ahead of a removing walk.
//
// A node is one directory the walk has yet to come to. A worker opens it
// relative to its parent's handle (never through a link, never onto another
// device), checks that it is the directory the parent's listing named and one
// that nobody else may change, reads it, and makes nodes of its
// subdirectories as it finds them, a window at a time, so that they run while
// it removes its files (in inode order): the walk makes the next ones as it
// finishes with those before them, and any it comes to first are its own.
// A node whose every entry went and whose every subdirectory was removed is
// removed in its parent by the worker that settles its last piece. The first
// failure ends the work on a node: what is left, and its subdirectories not
// made into nodes by then, are the walk's. Workers never open up
// a read-only directory, never touch a name the walk cannot spell, and record
// only what succeeded; they touch nothing the walk's thread owns (error_code,
// progress, the held directories).
//
// Every call here is made by the walk's thread, except where said.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "platform/posix/dir_search.h"

// A directory handle shared by the nodes listed in it; closed with the last.
struct shared_handle {
  int fd = -1;
  explicit shared_handle(int f) : fd(f) {}
  ~shared_handle();
  shared_handle(const shared_handle&) = delete;
  shared_handle& operator=(const shared_handle&) = delete;
};

// A dup of a directory handle of the walk's, counted in the workers' share
// of handles: none when the share is used up or the host refuses.
std::shared_ptr<shared_handle> workers_share_handle(int fd);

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
  std::shared_ptr<shared_handle> parent;
  std::string name;
  ino_t ino = 0;  // as the parent's listing gave it
  dev_t dev = 0;  // the parent's device
  walk_order order;
  work_node* up = nullptr;           // the node it was listed in; none for a root node
  int depth = 1;                     // levels below the walk's directory that handed it out

  // Under the workers' lock.
  node_state state = node_state::queued;
  bool final = false;     // no worker will touch it, or anything below it, again
  bool removed = false;   // a worker removed it in its parent
  bool removing = false;  // a worker is removing it now
  bool walk_holds = false;  // the walk is inside it: it is the walk's to remove
  std::size_t unfinished_children = 0;
  bool children_all_removed = true;

  // Written by its worker before it settles; the walk reads them after that.
  bool listed = false;    // opened, checked and read: the fields below are valid
  struct stat status {};  // the directory's own
  dir_contents contents;  // types filled in; moved out when the walk takes them
  bool contents_taken = false;
  std::vector<bool> done;  // per entry of contents
  bool files_all_done = false;  // every entry but subdirectories done
  std::vector<std::unique_ptr<work_node>> children;  // by increasing entry index
  std::vector<std::uint32_t> child_index;            // the entry each child is
  std::vector<std::uint32_t> subdirectories;         // every entry that is one
  // Under the workers' lock once it settles: subdirectories[0..made-1] were
  // made into nodes or left to the walk, live of those nodes the walk has not
  // released yet, no_more once no further one will be made, left_to_walk
  // once one of them is the walk's (the node then stays).
  std::size_t made = 0;
  std::size_t live = 0;
  bool no_more = false;
  bool left_to_walk = false;
  std::shared_ptr<shared_handle> self;               // while children may open below it

  // The walk's own: it has finished with the node, and asks its record no more.
  bool walk_done = false;
  bool released = false;  // by workers_release, itself or with a node above

  work_node* child_at(std::size_t index) const;
};

// How many handles the workers may hold at once, out of the host's limit.
// The held directories' budget leaves them out.
std::size_t workers_handle_share(std::size_t limit);

// Queues root nodes (made by the caller, their order and parent set), and
// starts the workers if none run yet. The nodes stay owned by the caller.
void workers_queue(const std::vector<work_node*>& nodes);

// The walk comes to n. A queued node is taken back (the walk does it); a
// running one is waited for until it settles. Returns the state then.
node_state workers_claim(work_node* n);

// The walk starts its search of n, which has settled: true if a worker has
// removed it already; otherwise no worker will remove it from now on.
bool workers_enter(work_node* n);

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
// own; nodes are made of the next ones, up to the window.
void workers_make_more(work_node* n, const dir_contents& c, std::size_t at);

// Whether workers may be given more nodes: the handle share and the limits
// allow, and the run is not stopping.
bool workers_may_take_more();

// Stops the workers after the node each is on, takes back every queued node,
// and joins them. Nodes are left final, still owned by their makers.
void workers_stop();

// ------------------------------------------- files of one directory, two at a time
//
// A long stretch of files in one directory is removed by two threads: the
// walk's own and one beside it. unlinkat takes the directory's lock, but a
// file's inode is freed after the lock is let go, and that half of the work
// overlaps. The thread beside it only unlinks: it never opens a directory
// up, never reports, and leaves whatever fails to the walk.

// From how many files a stretch is shared, on this host (none on one
// processor: SIZE_MAX).
std::size_t workers_side_removal_from();

struct side_removal {
  const dir_contents* contents = nullptr;
  const std::uint32_t* entries = nullptr;  // indexes into contents, count of them
  std::size_t count = 0;
  int dirfd = -1;
  std::vector<unsigned char> removed;  // per entry, read once joined
  std::thread thread;

  side_removal() = default;
  side_removal(const side_removal&) = delete;
  side_removal& operator=(const side_removal&) = delete;
  ~side_removal() {
    if (thread.joinable()) thread.join();  // never left running past the walk's call
  }
};

// Starts the thread beside the walk on the given entries (files of dirfd as
// its listing said); like the walk, it starts no removal once a stop is asked
// for. False, with nothing started, if none can be had. The walk changes
// nothing in contents until workers_side_join.
bool workers_side_start(side_removal* s, int dirfd, const dir_contents& contents, const std::uint32_t* entries,
                        std::size_t count);

// Waits for it to end; s->removed then says which entries went.
void workers_side_join(side_removal* s);
