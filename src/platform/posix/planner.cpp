// The planner: the one place where the file services make a host call
// earlier than the walk asks for it, in another order, or not at all because
// the answer is known. Each shortcut here gives exactly what the plain calls
// would, on any tree that nobody else changes meanwhile:
//
// - Work ahead of the walk. When the walk removes (or changes) a file of a
//   held directory, the files after it up to the next directory in the
//   listing's order (on a terminal at most a window of them) get the run's
//   work at once, in inode order (a quarter to a third faster in a large
//   directory): removed, or their status taken and their attribute change
//   made right after it. The walk would do the same to each of them next;
//   nothing it does in between depends on them; neither a removal nor a
//   change depends on anything but the file itself, and a change made twice
//   (hard links) changes nothing more. Only what succeeded is kept: the walk
//   is told "done" when it asks; anything that failed is left for the walk
//   to do again, in its place. Names the walk cannot spell
//   are never touched. A stretch stops at a directory, so nothing done
//   ahead is still pending when the walk goes deeper (where outer handles
//   may be closed).
// - The status dos_stat just took of a path answers the calls on that same
//   path that follow at once with nothing changed between (the listing's own
//   status query, the attribute change, the removal's lookup).
// - The handle of a directory whose search has just ended is kept for the
//   attribute change the walk makes of that directory right after: the
//   change is decided and made through the handle, with no lookup by name.
// - Case-blind lookups answer from an index of the directory, kept while its
//   identity and change times stay the same, and only if those times were
//   older than the reading by more than the file system's timestamp
//   granularity (one second; two on FAT): a change in the same second as
//   the reading, where times have whole seconds, leaves them as they were. A
//   directory changed more lately than that is scanned as the plain walk
//   scans it, and one that changed while being read is read again next time.
//
// The reference build links plain_planner.cpp instead: none of this happens.
#include "platform/posix/planner.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "platform/dos_path.h"
#include "platform/error_code.h"
#include "platform/host_errors.h"
#include "platform/interruption.h"
#include "platform/posix/dir_search.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/workers.h"
#include "platform/progress.h"
#include "platform/stack_guard.h"

namespace {

// ------------------------------------------------------ ahead-of-time removal

constexpr bool type_known_not_directory(unsigned char type) { return type != DT_UNKNOWN && type != DT_DIR; }

// How many entries work ahead may cover at once when standard output is a
// terminal. A stopped run still shows every entry done ahead, but on a
// terminal each line shows as it is printed, and what is on the screen must
// be what is gone, give or take this many lines (not a flood of lines after
// Ctrl+C). Elsewhere nothing shows before the output is flushed, a stop
// flushes it only after the lines owed, and the run keeps the whole
// directory's inode order: with a window, removing a directory of 100,000
// files took a sixth to a half more time.
constexpr std::size_t ahead_window = 256;

std::size_t ahead_limit() {
  static const bool terminal = isatty(1) == 1;
  return terminal ? ahead_window : SIZE_MAX;
}

// The stretch of one held directory that work ahead has looked at: the
// entries from..until-1, and which of them were done. Work ahead stops at a
// directory, so only the innermost search ever has one that matters.
struct {
  std::uint64_t serial = 0;  // the held directory's; 0 for none
  std::size_t from = 0;
  std::size_t until = 0;
  std::vector<bool> done;  // done[k - from]
} stretch;

// The index in d of an entry done ahead and not yet taken, or npos.
std::size_t done_index(held_dir* d, const char* name) {
  if (stretch.serial != d->serial) return dir_contents::npos;
  const std::size_t i = d->contents.find(name);
  if (i == dir_contents::npos || i < stretch.from || i >= stretch.until || !stretch.done[i - stretch.from])
    return dir_contents::npos;
  return i;
}

bool done_by_workers(const held_dir* d, std::size_t k);

// Where the listing gave no types, a removing walk's work ahead types the
// entries from their status (never through a link), as a listing with types
// would have them: files are then removed ahead, and only directories are
// handed out (a worker handed a file finds out only at the cost of a lookup
// and a hand-over, and spent more processor time on those than on the tree's
// directories). A slice at a time from the entry the walk comes to: the
// status just taken keeps a remote file system's lookup of the name fresh for
// the removal that follows. An entry whose status fails stays unknown, the
// walk's own, as do names the walk cannot spell.
void type_slice(held_dir* d, std::size_t from) {
  if (d->fd < 0 || from + typed_slice / 2 < d->typed_until) return;
  dir_contents& c = d->contents;
  const std::size_t end = std::min(c.entries.size(), from + typed_slice);
  std::size_t i = std::max(from, d->typed_until);
  for (; i < end && !stop_requested(); ++i) {
    search_entry& e = c.entries[i];
    if (e.type != DT_UNKNOWN || is_unspellable_name(c.name_of(i))) continue;
    struct stat st;
    if (fstatat(d->fd, c.name_of(i), &st, AT_SYMLINK_NOFOLLOW) == 0) e.type = IFTODT(st.st_mode);
  }
  d->typed_until = std::max(d->typed_until, i);
}

// Starts a stretch at entry from of d, unless from is in the one looked at
// already: the files from there up to the next directory (or an entry of
// unknown type), at most ahead_limit() of them, in inode order, leaving out
// names the walk cannot spell. Empty when there is nothing to do or no
// memory to plan with.
std::vector<std::uint32_t> start_stretch(held_dir* d, std::size_t from) {
  if (d->fd < 0) return {};
  if (stretch.serial == d->serial && from >= stretch.from && from < stretch.until) return {};
  dir_contents& c = d->contents;
  const std::size_t count = c.entries.size();
  const std::size_t limit = from < count && count - from > ahead_limit() ? from + ahead_limit() : count;
  std::size_t end = from;
  while (end < limit && type_known_not_directory(c.entries[end].type)) ++end;
  if (end <= from) return {};
  stretch.serial = 0;
  std::vector<std::uint32_t> order;
  try {
    stretch.done.assign(end - from, false);
    order.reserve(end - from);
    for (std::size_t k = from; k < end; ++k)
      if (!is_unspellable_name(c.name_of(k)) && !done_by_workers(d, k)) order.push_back(static_cast<std::uint32_t>(k));
  } catch (const std::bad_alloc&) {
    return {};  // no room to plan: the walk's own calls do the work
  }
  stretch.serial = d->serial;
  stretch.from = from;
  stretch.until = end;
  std::sort(order.begin(), order.end(),
            [&c](std::uint32_t a, std::uint32_t b) { return c.entries[a].ino < c.entries[b].ino; });
  return order;
}

// An entry the walk will be told is done. A long run of files is the time a
// progress line must not stand still, so it is counted here, not when asked.
void done_ahead(std::size_t k) {
  stretch.done[k - stretch.from] = true;
  progress_entry();
}

// ------------------------------------------------- directories removed ahead

#ifdef KAVRIN_EAGER_WORKERS
// Small trees reach every path: every subdirectory is handed out at once.
constexpr std::size_t hand_out_window = SIZE_MAX;
constexpr std::size_t entries_before_workers = 0;
#else
// Root nodes of one directory handed out and not yet come to by the walk.
constexpr std::size_t hand_out_window = 32;
// A small tree is done before a worker could start: none starts for it.
constexpr std::size_t entries_before_workers = 64;
#endif
// The walk's stack must reach every level a worker may remove below the
// directory that handed it out; a level takes a few hundred bytes, a
// sanitizer build's some kilobytes.
constexpr std::size_t stack_for_nodes = std::size_t{64} * 64 * 1024;

// One per held directory, innermost last.
struct level {
  std::uint64_t serial = 0;
  walk_order order;
  work_node* node = nullptr;         // the node its listing came from, if any
  bool gone = false;                 // that node was removed: no handle
  // Root nodes handed out from a directory the walk read itself.
  std::vector<std::unique_ptr<work_node>> roots;
  std::vector<std::uint32_t> root_index;
  std::size_t next_to_hand_out = SIZE_MAX;  // SIZE_MAX: none is handed out
  std::size_t roots_pending = 0;            // handed out, not yet come to
  std::shared_ptr<shared_handle> handle;
  // Listed before the run had seen enough to start workers: its subdirectories
  // after the entry the walk comes to when it has are handed out then.
  bool may_start_later = false;
  held_dir* dir = nullptr;  // held until the level ends
  std::size_t inside = SIZE_MAX;  // the entry the walk is in below it, if any
};

std::vector<level> levels;
std::uint64_t operand_searches = 0;
std::size_t entries_listed = 0;  // by the walk itself, this run

// The node made into the next held directory, between planner_open_listed and
// planner_search_opened.
struct {
  std::uint64_t serial = 0;
  work_node* node = nullptr;
  bool gone = false;
} adopted;

level* level_of(const held_dir* d) {
  if (levels.empty() || levels.back().serial != d->serial) return nullptr;
  return &levels.back();
}

work_node* kid_at(level* l, std::size_t index) {
  if (index == dir_contents::npos) return nullptr;
  if (l->node) return l->node->child_at(index);
  auto it = std::lower_bound(l->root_index.begin(), l->root_index.end(), index);
  if (it == l->root_index.end() || *it != index) return nullptr;
  return l->roots[static_cast<std::size_t>(it - l->root_index.begin())].get();
}

// Hands out the next subdirectories of d, up to the window; at is the entry
// the walk has come to. In a directory a worker listed, its worker's window.
void top_up(level* l, held_dir* d, std::size_t at) {
  if (l->node) {
    workers_make_more(l->node, d->contents, at);
    return;
  }
  if (l->next_to_hand_out == SIZE_MAX || d->fd < 0) return;
  std::vector<work_node*> fresh;
  try {
    const dir_contents& c = d->contents;
    const std::size_t walk_at = at == dir_contents::npos ? c.sorted_from : at;
    while (l->next_to_hand_out < c.entries.size() && l->roots_pending < hand_out_window && workers_may_take_more()) {
      const std::size_t i = l->next_to_hand_out;
      if (c.entries[i].type == DT_UNKNOWN && i >= d->typed_until) {
        if (i >= walk_at + 2 * typed_slice) break;  // handed out as the walk comes nearer
        type_slice(d, i);
      }
      const search_entry& e = c.entries[i];
      // An entry of unknown type (file systems that list no types) may be a
      // directory: its worker finds out, and leaves anything else to the walk.
      if ((e.type == DT_DIR || e.type == DT_UNKNOWN) && !is_unspellable_name(c.name_of(i))) {
        if (!l->handle) l->handle = workers_share_handle(d->fd);
        if (!l->handle) break;
        auto n = std::make_unique<work_node>();
        n->parent = l->handle;
        n->name.assign(c.name_of(i));
        n->ino = e.ino;
        n->dev = d->dev;
        n->order = order_below(l->order, static_cast<std::uint32_t>(i));
        l->roots.reserve(l->roots.size() + 1);
        l->root_index.reserve(l->root_index.size() + 1);
        fresh.reserve(fresh.size() + 1);
        fresh.push_back(n.get());
        l->roots.push_back(std::move(n));
        l->root_index.push_back(static_cast<std::uint32_t>(i));
        ++l->roots_pending;
      }
      ++l->next_to_hand_out;
    }
  } catch (const std::bad_alloc&) {
    // What was made is handed out; the rest is the walk's.
  }
  workers_queue(fresh);
}

// The walk is done with kid, entry index of its level: nothing of it is asked
// again, and it goes. (No worker looks at a final node, nor at the list of
// nodes it is in once that list is made.)
void consume(level* l, work_node* kid, std::size_t index) {
  workers_release(kid);
  std::vector<std::unique_ptr<work_node>>& owners = l->node ? l->node->children : l->roots;
  const std::vector<std::uint32_t>& indices = l->node ? l->node->child_index : l->root_index;
  const auto it = std::lower_bound(indices.begin(), indices.end(), index);
  if (it != indices.end() && *it == index && owners[static_cast<std::size_t>(it - indices.begin())].get() == kid)
    owners[static_cast<std::size_t>(it - indices.begin())].reset();
  else
    kid->walk_done = true;  // not found where it should be: at least never asked again
  if (!l->node && l->roots_pending > 0) --l->roots_pending;
}


bool done_by_workers(const held_dir* d, std::size_t k) {
  const level* l = levels.empty() || levels.back().serial != d->serial ? nullptr : &levels.back();
  return l && l->node && k < l->node->done.size() && l->node->done[k];
}

}  // namespace

namespace {

// A directory listed early in the run, before a tree that turned out large:
// its subdirectories after the one the walk comes to now go to the workers.
void start_later(level* l, held_dir* d, const char* name) {
  l->may_start_later = false;
  const std::size_t i = d->contents.find(name);
  if (i == dir_contents::npos || d->fd < 0) return;
  l->next_to_hand_out = i + 1;
  top_up(l, d, i);
}

// The run has just seen enough, in a directory below outer levels listed
// before: the walk is inside one entry of each, and their subdirectories
// after it go to the workers now, not once the walk is back (a large one
// next to the walk's would otherwise be the walk's own, done one entry at
// a time).
void start_outer_levels() {
  for (std::size_t k = 0; k + 1 < levels.size(); ++k) {
    level& l = levels[k];
    if (!l.may_start_later) continue;
    l.may_start_later = false;
    if (!l.dir || l.dir->fd < 0 || l.inside == SIZE_MAX) continue;
      l.next_to_hand_out = l.inside + 1;
    top_up(&l, l.dir, l.inside);
  }
}

}  // namespace

void planner_search_opened(held_dir* d, held_dir* outer, bool hand_out) {
  try {
    level l;
    l.serial = d->serial;
    if (adopted.serial == d->serial && adopted.node) {
      l.node = adopted.node;
      l.gone = adopted.gone;
      l.order = adopted.node->order;
    } else if (!hand_out) {
      return;  // nothing is handed out below it either
    } else if (outer && level_of(outer)) {
      level* up = level_of(outer);
      up->inside = outer->contents.find(d->name.c_str());
      l.order = order_below(up->order, static_cast<std::uint32_t>(up->inside));
    } else {
      l.order = order_below(nullptr, static_cast<std::uint32_t>(++operand_searches));
    }
    adopted = {};
    const std::size_t listed_before = entries_listed;
    if (!l.node) entries_listed += d->contents.entries.size();
    const bool eligible = hand_out && !l.node && !d->pinned && d->fd >= 0 && stack_guard_room() >= stack_for_nodes;
    const bool may = eligible && entries_listed >= entries_before_workers;
    l.may_start_later = eligible && !may;
    l.dir = d;
    levels.push_back(std::move(l));
    level& top = levels.back();
    // Only when the run crosses the mark: the levels listed after it never
    // wait, and a look at every level at every search would make a chain's
    // walk take time in the square of its depth.
    if (listed_before < entries_before_workers && entries_listed >= entries_before_workers) start_outer_levels();
    if (may) {
          // The first subdirectory is the walk's next: it is not handed out.
      std::size_t i = d->contents.sorted_from;
#ifndef KAVRIN_EAGER_WORKERS
      type_slice(d, i);
      while (i < d->contents.entries.size() && type_known_not_directory(d->contents.entries[i].type)) ++i;
      ++i;
#endif
      top.next_to_hand_out = i;
      top_up(&top, d, dir_contents::npos);
    }
  } catch (const std::bad_alloc&) {
    adopted = {};
  }
}

namespace {

void end_level(level& l) {
  auto settle_kid = [](work_node* kid) {
    if (!kid || kid->walk_done) return;
    workers_wait_final(kid);
    workers_release(kid);
  };
  if (l.node) {
    for (auto& child : l.node->children) settle_kid(child.get());
  }
  for (auto& root : l.roots) settle_kid(root.get());
}

}  // namespace

void planner_search_closing(const held_dir* d) {
  // Searches opened inside it came later, with greater serials, and end with it.
  while (!levels.empty() && levels.back().serial >= d->serial) {
    end_level(levels.back());
    levels.pop_back();
  }
}

std::unique_ptr<held_dir> planner_open_listed(held_dir* top, const char* name) {
  level* l = level_of(top);
  if (!l) return nullptr;
  work_node* kid = kid_at(l, top->contents.find(name));
  if (!kid || kid->walk_done) return nullptr;
  if (workers_claim(kid) != node_state::settled || !kid->listed || kid->contents_taken) return nullptr;
  try {
    levels.reserve(levels.size() + 1);  // its level is then recorded without fail
  } catch (const std::bad_alloc&) {
    return nullptr;  // searched afresh; the workers' record is not asked
  }
  const bool gone = workers_enter(kid);
  workers_contents_taken(kid);  // counted as they are, before they move
  std::unique_ptr<held_dir> d;
  try {
    d = held_adopt(top->fd, name, kid->status, std::move(kid->contents), gone);
  } catch (const std::bad_alloc&) {
    d = nullptr;
  }
  if (!d) {
    // Not the directory the workers listed (or no memory to hold it): it is
    // searched afresh, and their record of it is not asked.
    workers_wait_final(kid);
    kid->done = {};
    kid->listed = false;
    return nullptr;
  }
  adopted.serial = d->serial;
  adopted.node = kid;
  adopted.gone = gone;
  return d;
}

bool planner_level_gone(const held_dir* d) {
  const level* l = level_of(d);
  return l && l->gone;
}

std::size_t planner_handle_share(std::size_t limit) { return workers_handle_share(limit); }

void planner_finish() {
  workers_stop();
  while (!levels.empty()) {
    end_level(levels.back());
    levels.pop_back();
  }
  adopted = {};
  entries_listed = 0;
}

namespace {

// ------------------------------------------------------------- status memo

struct {
  bool valid = false;
  int pinned_fd = -1;  // the handle the status was taken through, if any
  entry_ref ref;
  std::string host;  // outside a walk: the host path (from the working directory)
  bool must_be_directory = false;
  struct stat status {};
} memo;

// ------------------------------------------------------- case-blind index

struct stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime {}, mtime {};
  bool operator==(const stamp& o) const {
    return dev == o.dev && ino == o.ino && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

stamp stamp_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_ctim, st.st_mtim}; }

int stamp_directory(int dirfd, const char* name, stamp* out) {
  struct stat st;
  const int r = name ? fstatat(dirfd, name, &st, 0) : fstat(dirfd, &st);
  if (r != 0) return -1;
  *out = stamp_of(st);
  return 0;
}

// Compares without regard to ASCII case; bytes 0x80-0xFF as they are.
int compare_folded(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = ascii_lower(a[i]);
    const unsigned char y = ascii_lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Whole seconds by which a directory's times must be older than a reading of
// it for the reading to stand for later lookups. Times with finer steps are
// not told from whole seconds by anything the host says, so one second is
// the least; FAT keeps two.
long time_granularity(int fd) {
  struct statfs fs;
  constexpr long fat_magic = 0x4d44;  // MSDOS_SUPER_MAGIC
  const int r = fd == AT_FDCWD ? statfs(".", &fs) : fstatfs(fd, &fs);
  return r == 0 && static_cast<long>(fs.f_type) == fat_magic ? 2 : 1;
}

// Whether time is older than read_at by more than granularity seconds.
bool older_by_more_than(const struct timespec& time, const struct timespec& read_at, long granularity) {
  const long long t = static_cast<long long>(time.tv_sec) + granularity;
  return t < read_at.tv_sec || (t == read_at.tv_sec && time.tv_nsec < read_at.tv_nsec);
}

// Whether the directory dirfd's times are within its granularity of the
// clock (or ahead): an index read now would not stand for the next lookup.
bool changed_lately(const stamp& s, int dirfd) {
  struct timespec clock {};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &clock) != 0) return true;
  const long granularity = time_granularity(dirfd);
  return !older_by_more_than(s.ctime, clock, granularity) || !older_by_more_than(s.mtime, clock, granularity);
}

// A directory's names, ordered without regard to case and then bytewise.
struct name_index {
  stamp when;
  // when is the directory's stamp as of the reading, and a change after the
  // reading began cannot have left it so.
  bool current = false;
  std::uint64_t last_use = 0;
  std::vector<char> names;
  std::vector<std::uint32_t> order;  // offsets in names

  std::string_view at(std::uint32_t offset) const { return names.data() + offset; }
  std::vector<std::uint32_t>::iterator first_folded(std::string_view component) {
    return std::lower_bound(order.begin(), order.end(), component, [this](std::uint32_t o, std::string_view c) {
      return compare_folded(at(o), c) < 0;
    });
  }
};

constexpr std::size_t max_indexes = 8;
std::vector<name_index> indexes;
std::uint64_t use_clock = 0;

void add_name(void* context, const char* name, unsigned char, ino_t) {
  auto* index = static_cast<name_index*>(context);
  const std::size_t length = std::strlen(name);
  if (index->names.size() > UINT32_MAX - length - 1) throw std::bad_alloc();
  index->order.push_back(static_cast<std::uint32_t>(index->names.size()));
  index->names.insert(index->names.end(), name, name + length + 1);
}

// Reads the directory into a fresh index. 0, or -1 with error_code.
int build_index(int dirfd, const stamp& before, name_index* index) {
  const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_with_errno();
  index->names.clear();
  index->order.clear();
  // The clock file times are taken from, read before the directory is.
  struct timespec read_at {};
  const bool clock_read = clock_gettime(CLOCK_REALTIME_COARSE, &read_at) == 0;
  int r = for_each_host_entry(fd, add_name, index);
  stamp after;
  const bool unchanged = r == 0 && stamp_directory(fd, nullptr, &after) == 0 && after == before;
  const long granularity = unchanged && clock_read ? time_granularity(fd) : 0;
  const bool settled = unchanged && clock_read && older_by_more_than(before.ctime, read_at, granularity) &&
                       older_by_more_than(before.mtime, read_at, granularity);
  ::close(fd);
  if (r != 0) return -1;
  std::sort(index->order.begin(), index->order.end(), [index](std::uint32_t a, std::uint32_t b) {
    const int c = compare_folded(index->at(a), index->at(b));
    return c != 0 ? c < 0 : std::strcmp(index->at(a).data(), index->at(b).data()) < 0;
  });
  index->when = before;
  // Changed while it was read, or so lately that a change since would not
  // show: good for this answer, not for the next.
  index->current = settled;
  return 0;
}

name_index* index_for(const stamp& s) {
  for (name_index& index : indexes)
    if (index.when.dev == s.dev && index.when.ino == s.ino) return &index;
  return nullptr;
}

name_index* fresh_slot() {
  if (indexes.size() < max_indexes) return &indexes.emplace_back();
  return &*std::min_element(indexes.begin(), indexes.end(),
                            [](const name_index& a, const name_index& b) { return a.last_use < b.last_use; });
}

// The directory an entry looked up outside a walk is in, and the entry's name there.
int entry_directory(const target& t, stamp* out, std::string_view* name) {
  const std::string_view path(t.name);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    *name = path;
    return stamp_directory(t.dirfd, t.dirfd == AT_FDCWD ? "." : nullptr, out);
  }
  *name = path.substr(slash + 1);
  const std::string dir = slash == 0 ? "/" : std::string(path.substr(0, slash));
  return stamp_directory(t.dirfd, dir.c_str(), out);
}

name_index* removal_index = nullptr;  // valid just before kavrin's removal in it

struct {
  int fd = -1;
  entry_ref dir;
  mode_t mode = 0;  // 0: not known, asked of the handle
} kept;

void forget_memo() {
  memo.valid = false;
  if (memo.pinned_fd >= 0) ::close(memo.pinned_fd);
  memo.pinned_fd = -1;
}

void release_directory() {
  if (kept.fd < 0) return;
  ::close(kept.fd);
  kept.fd = -1;
}

}  // namespace

namespace {

// Every removal or change ahead looks for a stop first: once a signal has
// come, only the call under way finishes, and the walk then names what went.
void remove_ahead(held_dir* d, std::size_t from) {
  const std::vector<std::uint32_t> order = start_stretch(d, from);
  // A long stretch's second half goes to a thread beside the walk, once the
  // first file has gone (the directory opened up, if it had to be). Not on a
  // terminal, whose short stretches keep the screen up with what is gone.
  const bool may_share = ahead_limit() == SIZE_MAX && order.size() >= workers_side_removal_from();
  const std::size_t half = (order.size() + 1) / 2;
  std::size_t mine = order.size();
  side_removal side;
  bool shared = false;
  for (std::size_t i = 0; i < mine; ++i) {
    if (stop_requested()) break;
    const std::uint32_t k = order[i];
    if (remove_opening_up(d, d->fd, d->contents.name_of(k), 0) != 0) continue;
    done_ahead(k);
    if (i == 0 && may_share &&
        workers_side_start(&side, d->fd, d->contents, order.data() + half, order.size() - half)) {
      shared = true;
      mine = half;
    }
  }
  if (!shared) return;
  workers_side_join(&side);
  for (std::size_t j = 0; j < side.count; ++j)
    if (side.removed[j]) done_ahead(order[half + j]);
}

// Takes each file's status and makes its change at once, as the walk would,
// only earlier. A change depends on nothing but the file's own permissions,
// and making it again changes nothing, so hard links among the files come
// out the same.
void change_ahead(held_dir* d, std::size_t from, file_run run) {
  const unsigned dos_mode = run == file_run::clear_read_only ? 0x80 : 0;
  // Where others may change the directory, a change is decided and made
  // through a handle on the entry; setting read-only, nearly every entry
  // needs one, so the status is taken through it too.
  const bool through_handles = d->pinned && run == file_run::set_read_only;
  for (std::uint32_t k : start_stretch(d, from)) {
    if (stop_requested()) break;
    const char* entry = d->contents.name_of(k);
    if (through_handles) {
      if (change_mode_pinned(d->fd, entry, dos_mode, false) == 0) done_ahead(k);
      continue;
    }
    struct stat st;
    if (fstatat(d->fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // the walk will see why
    mode_t wanted;
    int r = 0;
    if (mode_to_set(st.st_mode, dos_mode, &wanted))
      r = d->pinned ? change_mode_pinned(d->fd, entry, dos_mode, false) : chmod_no_follow(d->fd, entry, wanted);
    if (r == 0) done_ahead(k);
  }
}

void work_from(held_dir* d, std::size_t from, file_run run) {
  const int saved = error_code;  // the walk sees the results only when it asks
  if (run == file_run::remove) {
    // Subdirectories not handed out for want of types go once typed.
    level* l = level_of(d);
    const dir_contents& c = d->contents;
    if (l && !l->node && l->next_to_hand_out < c.entries.size() && c.entries[l->next_to_hand_out].type == DT_UNKNOWN)
      top_up(l, d, from);
    type_slice(d, from);
    remove_ahead(d, from);
  } else {
    change_ahead(d, from, run);
  }
  error_code = saved;
}

}  // namespace

void planner_work_from_start(held_dir* d, file_run run) { work_from(d, d->contents.sorted_from, run); }

void planner_work_after(held_dir* d, const char* name, file_run run) {
  const std::size_t i = d->contents.find(name);
  if (i != dir_contents::npos) work_from(d, i + 1, run);
}

bool planner_done_ahead(held_dir* d, const char* name, mode_t* mode) {
  if (const std::size_t i = done_index(d, name); i != dir_contents::npos) {
    *mode = DTTOIF(d->contents.entries[i].type);
    return true;
  }
  level* l = level_of(d);
  if (l && l->may_start_later && entries_listed >= entries_before_workers) start_later(l, d, name);
  if (!l || (!l->node && l->roots.empty())) return false;
  const std::size_t i = d->contents.find(name);
  if (i == dir_contents::npos) return false;
  if (l->node && i < l->node->done.size() && l->node->done[i]) {
    *mode = DTTOIF(d->contents.entries[i].type);
    progress_entry();  // counted as the walk comes to it
    return true;
  }
  work_node* kid = kid_at(l, i);
  if (!kid && l->node && d->contents.entries[i].type == DT_DIR) {
    // Not made into a node yet: the walk's own, and its worker's window
    // moves on past it.
    top_up(l, d, i);
    return false;
  }
  if (!kid || kid->walk_done) return false;
  if (workers_claim(kid) != node_state::settled || !kid->listed) {
    // Taken back, or left untouched by its worker: the walk's from now on.
    consume(l, kid, i);
    top_up(l, d, i);
    return false;
  }
  *mode = S_IFDIR | (kid->status.st_mode & 07777);
  progress_entry();
  return true;
}

bool planner_take_done(held_dir* d, const char* name) {
  if (const std::size_t i = done_index(d, name); i != dir_contents::npos) {
    stretch.done[i - stretch.from] = false;  // a second request goes to the host
    return true;
  }
  level* l = level_of(d);
  if (!l || (!l->node && l->roots.empty())) return false;
  const std::size_t i = d->contents.find(name);
  if (i == dir_contents::npos) return false;
  if (l->node && i < l->node->done.size() && l->node->done[i]) {
    l->node->done[i] = false;
    return true;
  }
  work_node* kid = kid_at(l, i);
  if (!kid || kid->walk_done) return false;
  // Everything below it settles first: the removal is then the plain one's.
  workers_wait_final(kid);
  const bool removed = kid->removed;
  consume(l, kid, i);
  top_up(l, d, i);
  return removed;
}

void planner_for_each_owed(held_dir* d, const char* name, const std::function<void(const char*)>& each) {
  if (stretch.serial != d->serial) return;
  const std::size_t i = d->contents.find(name);
  if (i == dir_contents::npos) return;
  for (std::size_t k = std::max(i, stretch.from); k < stretch.until; ++k)
    if (stretch.done[k - stretch.from]) each(d->contents.name_of(k));
}

void planner_note_status(const entry_ref& ref, const target& t) {
  const int pinned = memo.pinned_fd;
  memo.pinned_fd = -1;
  const bool same_pin = pinned >= 0 && memo.ref == ref;
  forget_memo();
  release_directory();  // one thing is remembered for the next call
  if (!t.have_status) return;
  if (!t.dir && t.dirfd != AT_FDCWD) return;  // its directory handle goes with the lookup
  memo.ref = ref;
  memo.host = t.dir ? std::string() : t.host;
  memo.must_be_directory = t.must_be_directory;
  memo.status = t.status;
  memo.valid = true;
  if (same_pin) memo.pinned_fd = pinned;
  else if (pinned >= 0) ::close(pinned);
}

bool planner_recall_status(const entry_ref& ref, target* t) {
  if (!memo.valid || !(memo.ref == ref)) return false;
  t->status = memo.status;
  t->have_status = true;
  return true;
}

bool planner_recall_lookup(const char* path, target* t) {
  if (!memo.valid || memo.ref.dir_serial != 0 || held_innermost() || memo.ref.text != path) return false;
  t->host = memo.host;
  t->dirfd = AT_FDCWD;
  t->name = t->host.c_str();
  t->must_be_directory = memo.must_be_directory;
  t->status = memo.status;
  t->have_status = true;
  return true;
}

int planner_pin_entry(const entry_ref& ref, target* t) {
  forget_memo();
  int fd;
  while ((fd = openat(t->dirfd, t->name, O_PATH | O_NOFOLLOW | O_CLOEXEC)) < 0) {
    // Out of handles: the status is taken as the plain walk takes it, and
    // the change decided afresh through a handle of its own.
    if (errno == EMFILE || errno == ENFILE) {
      if (held_free_a_handle(t->dirfd)) continue;
      return 0;
    }
    return fail_with_errno();
  }
  if (fstat(fd, &t->status) != 0) {
    const int r = fail_with_errno();
    ::close(fd);
    return r;
  }
  t->have_status = true;
  memo.pinned_fd = fd;
  memo.ref = ref;  // planner_note_status keeps the handle for this entry
  return 0;
}

int planner_pinned_entry(const entry_ref& ref) {
  return memo.valid && memo.pinned_fd >= 0 && memo.ref == ref ? memo.pinned_fd : -1;
}

void planner_forget() {
  forget_memo();
  release_directory();
}

int planner_first_name_ignoring_case(int dirfd, std::string_view component, std::string* out) {
  stamp now;
  if (stamp_directory(dirfd, dirfd == AT_FDCWD ? "." : nullptr, &now) != 0) return fail_with_errno();
  try {
    name_index* index = index_for(now);
    if (!index || !index->current || !(index->when == now)) {
      // Changed within the granularity: an index read now could not be
      // trusted next time, so one scan answers, as the plain walk's does.
      if (changed_lately(now, dirfd)) return first_name_ignoring_case(dirfd, component, out);
      if (!index) index = fresh_slot();
      if (build_index(dirfd, now, index) != 0) {
        const int code = error_code;
        index->when = stamp{};
        index->current = false;
        return fail_with_code(code);
      }
    }
    index->last_use = ++use_clock;
    auto it = index->first_folded(component);
    if (it == index->order.end() || compare_folded(index->at(*it), component) != 0) return fail_with_code(dos_code::no_such_file);
    out->assign(index->at(*it));
  } catch (const std::bad_alloc&) {
    indexes.clear();
    return fail_with_code(dos_code::out_of_memory);
  }
  return 0;
}

bool planner_keep_directory(int fd, const entry_ref& dir, mode_t known_mode) {
  forget_memo();  // one thing is remembered for the next call
  release_directory();
  try {
    kept.dir = dir;
  } catch (const std::bad_alloc&) {
    return false;
  }
  kept.fd = fd;
  kept.mode = known_mode;
  return true;
}

int planner_kept_directory(const entry_ref& dir, mode_t* known_mode) {
  if (kept.fd < 0 || !(kept.dir == dir)) return -1;
  *known_mode = kept.mode;
  return kept.fd;
}


bool planner_release_spare_handle(int keep_fd) {
  if (memo.pinned_fd >= 0 && memo.pinned_fd != keep_fd) {
    forget_memo();
    return true;
  }
  if (kept.fd >= 0 && kept.fd != keep_fd) {
    release_directory();
    return true;
  }
  return false;
}

void planner_before_removal(const target& t) {
  removal_index = nullptr;
  if (indexes.empty() || t.dir) return;
  stamp s;
  std::string_view name;
  if (entry_directory(t, &s, &name) != 0) return;
  name_index* index = index_for(s);
  if (index && index->current && index->when == s) removal_index = index;
}

void planner_after_removal() {
  // The removal has just changed the directory: its times are as recent as
  // can be, so the index is read again before it answers another lookup.
  if (removal_index) removal_index->current = false;
  removal_index = nullptr;
}

void planner_reset() {
  planner_finish();
  operand_searches = 0;
  planner_forget();
  stretch.serial = 0;
  stretch.done = {};
  indexes.clear();
  removal_index = nullptr;
  use_clock = 0;
}
