// One node's work on a worker thread: every host call here is made without
// the workers' lock, on a directory no other thread changes until it settles.
#include "platform/posix/workers/node_work.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/safety_checks.h"
#include "platform/posix/workers/side_removal.h"
#include "platform/search_core.h"

namespace {

// Whether the directory opened as n, of status st, is the entry its parent's
// listing named; the name's own status is asked only where the inodes differ.
bool opened_is_listed(const work_node* n, const struct stat& st) {
  if (st.st_ino == n->ino) return true;
  struct stat named;
  const bool found = fstatat(n->parent->fd, n->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
  return is_listed_entry(n->ino, st, found ? &named : nullptr);
}

// Reads the directory open as fd into c, as the host lists it.
int read_listing(int fd, dir_contents* c) {
  if (read_directory_quietly(fd, c) != 0) return -1;
  if (the_pool.listings_untyped.load(std::memory_order_relaxed))
    for (search_entry& e : c->entries) e.type = DT_UNKNOWN;
  return 0;
}

// Opens n, checks that a worker may take it, and reads it. The handle, or -1.
int open_and_read(work_node* n) {
  if (!n->parent || !handle_share_take()) return -1;
  const int fd = openat(n->parent->fd, n->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    handle_share_give_back();
    return -1;
  }
  struct stat& st = n->status;
  const bool fit = fstat(fd, &st) == 0 && worker_may_take(st, n->dev, S_ISDIR(st.st_mode) && opened_is_listed(n, st));
  if (!fit || read_listing(fd, &n->contents) != 0) {
    ::close(fd);
    handle_share_give_back();
    n->contents = dir_contents{};
    return -1;
  }
  return fd;
}

// Sets the type of each entry of c at the indices given, as its status says
// now (never through a link). False if any is left unknown: a status that
// failed, or a stop asked for. One thread types a directory: on a file system
// that lists no types and serves one directory's lookups one at a time (FUSE
// without parallel lookups), four threads typed the 544 entries of a copy of
// /usr/include/linux no faster than one, and the whole copy of three of its
// directories took a quarter more processor time, spent waiting on each other.
bool type_entries(int fd, dir_contents& c, const std::vector<std::uint32_t>& unknown) {
  for (const std::uint32_t i : unknown) {
    struct stat st;
    if (pool_stopping() || fstatat(fd, c.name_of(i), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    c.entries[i].type = IFTODT(st.st_mode);
  }
  return true;
}

// The entries of c from..to-1 whose type the listing left unknown; with
// spellable_only, only those the walk can name.
std::vector<std::uint32_t> untyped(const dir_contents& c, std::size_t from, std::size_t to, bool spellable_only) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = from; i < to; ++i)
    if (c.entries[i].type == DT_UNKNOWN && !(spellable_only && is_unspellable_name(c.name_of(i))))
      out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

// Makes nodes of n's next subdirectories, up to the window: they run while
// n's own files go, as they would once n has settled (nothing below a
// directory depends on whether its files have gone yet). On a slow file
// system a directory of many files otherwise keeps its subdirectories
// waiting for all of them. Those not made yet are made later, by its worker
// or as the walk comes. From now on fd is the children's. Throws
// std::bad_alloc, with every node made before queued.
void make_children(work_node* n, int fd) EXCLUDES(the_pool.lock) {
  workers_lock l(the_pool.lock);
  if (n->made == n->subdirectories.size() || n->live >= child_window) return;
  if (!n->self) n->self = std::make_shared<shared_handle>(fd);
  if (!node_make_children(n, n->contents, 0)) throw std::bad_alloc();
}

// A removal of name in n's directory (open as fd) was just refused: if for
// want of write there, the directory is opened up as the walk would open it
// up, through its handle, and the removal is tried once more. Whether the
// name went.
bool removed_opening_up(work_node* n, int fd, const char* name) {
  if (errno != EACCES && errno != EPERM) return false;
  {
    workers_lock l(the_pool.lock);
    try {
      // The handle the directory is put back through, should n stay.
      if (!n->self) n->self = std::make_shared<shared_handle>(fd);
    } catch (const std::bad_alloc&) {
      return false;  // left to the walk, which opens it up itself
    }
    if (!node_open_up(n)) return false;
  }
  return !pool_stopping() && unlinkat(fd, name, 0) == 0;
}

// The files of n after the first, shared with threads beside the worker as
// the walk shares its own. False unless every one of them went.
bool remove_shared(work_node* n, int fd, side_removal* side) {
  workers_side_share(side, [n, fd](std::uint32_t i) {
    if (unlinkat(fd, n->contents.name_of(i), 0) != 0) return false;
    n->done[i] = true;
    return true;
  });
  workers_side_join(side);
  bool all = true;
  for (std::size_t j = 0; j < side->count; ++j) {
    if (side->removed[j]) n->done[side->entries[j]] = true;
    all = all && n->done[side->entries[j]];
  }
  return all;
}

// Removes the files of n at the indices given, in inode order. False at the
// first that fails (or a stop).
bool remove_files(work_node* n, int fd, std::vector<std::uint32_t>& files) {
  const dir_contents& c = n->contents;
  std::sort(files.begin(), files.end(),
            [&c](std::uint32_t a, std::uint32_t b) { return c.entries[a].ino < c.entries[b].ino; });
  side_removal side;
  for (std::size_t j = 0; j < files.size(); ++j) {
    const std::uint32_t i = files[j];
    if (pool_stopping()) return false;
    // The first file opens the directory up if it must, before any thread
    // beside this one shares the rest.
    if (unlinkat(fd, c.name_of(i), 0) != 0 && !removed_opening_up(n, fd, c.name_of(i))) return false;
    n->done[i] = true;
    if (j == 0 && files.size() >= workers_side_removal_from() &&
        workers_side_start(&side, fd, c, files.data() + 1, files.size() - 1))
      return remove_shared(n, fd, &side);
  }
  return true;
}

// Where the listing gave no types, entries are typed and their files
// removed a slice at a time: the status just taken keeps the file system's
// lookup of each name fresh for its removal (a remote one forgets it within
// about a second, and would look the name up again). A listing with types
// is one slice, in the whole directory's inode order.
struct slice_work {
  bool may_make = true;            // above the deepest level nodes are made at
  bool any_subdirectory = false;   // one left to the walk for depth
};

// One slice, entries from..to-1: typed, its subdirectories made into nodes,
// its files removed. False at the first failure.
bool work_on_slice(work_node* n, int fd, std::size_t from, std::size_t to, slice_work* w) {
  dir_contents& c = n->contents;
  const std::vector<std::uint32_t> unknown = untyped(c, from, to, false);
  if (!unknown.empty() && !type_entries(fd, c, unknown)) return false;
  std::vector<std::uint32_t> files;
  for (std::size_t i = from; i < to; ++i) {
    if (c.entries[i].type != DT_DIR) files.push_back(static_cast<std::uint32_t>(i));
    else if (w->may_make) n->subdirectories.push_back(static_cast<std::uint32_t>(i));
    else w->any_subdirectory = true;
  }
  if (!pool_stopping()) make_children(n, fd);
  return remove_files(n, fd, files);
}

// Removes n's files in inode order and makes nodes of its subdirectories.
// Stops at the first failure, leaving the rest to the walk: its files, and
// the subdirectories not made into nodes by then. True if it stopped so
// (or for a stop): the node is then cut where it is.
bool work_on(work_node* n, int fd) {
  dir_contents& c = n->contents;
  const std::size_t count = c.entries.size();
  n->done.assign(count, false);
  bool failed = false;
  bool any_unknown = false;
  for (std::size_t i = c.sorted_from; i < count; ++i) {
    if (is_unspellable_name(c.name_of(i))) failed = true;  // never touched: the directory stays
    else if (c.entries[i].type == DT_UNKNOWN) any_unknown = true;
  }
  // Nothing is removed then; the walk still takes the types it is given.
  if (failed && any_unknown) type_entries(fd, c, untyped(c, c.sorted_from, count, true));
  // Below this depth the walk removes what lies deeper: no nodes, and the
  // node is never complete.
  slice_work w;
  w.may_make = n->depth < max_node_depth;
  const std::size_t slice = any_unknown ? typed_slice : count;
  for (std::size_t from = c.sorted_from; from < count && !failed; from += slice)
    failed = !work_on_slice(n, fd, from, std::min(count, from + slice), &w);
  n->files_all_done = !failed && !w.any_subdirectory;
  return failed || pool_stopping();
}

}  // namespace

bool is_listed_entry(ino_t listed, const struct stat& opened, const struct stat* named) {
  if (opened.st_ino == listed) return true;
  return named && S_ISDIR(named->st_mode) && named->st_dev == opened.st_dev && named->st_ino == opened.st_ino;
}

void run_node(work_node* n) {
  int fd = -1;
  bool listed = false;
  bool cut = false;
  try {
    fd = pool_stopping() ? -1 : open_and_read(n);
    if (fd >= 0) {
      cut = work_on(n, fd);
      listed = true;
    }
  } catch (const std::bad_alloc&) {
    // Whatever was removed is recorded, and the nodes made run on; the rest
    // is the walk's.
    cut = true;
    n->files_all_done = false;
    listed = fd >= 0 && n->done.size() == n->contents.entries.size();
  }
  if (fd >= 0 && !n->self) {
    ::close(fd);
    handle_share_give_back();
  }
  workers_lock l(the_pool.lock);
  node_settle(n, listed, cut);
}
