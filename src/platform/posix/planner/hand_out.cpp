// Handing subdirectories to the worker threads, which remove whole
// directories ahead of a removing walk, and answering the walk from their
// record: a level per held directory, the node adopted as the next one, the
// window topped up as the walk comes on, each node let go once the walk is
// done with it, and directories listed before the run had seen enough,
// handed out later.
#include "platform/posix/planner/hand_out.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <vector>

#include "platform/posix/dir_search.h"
#include "platform/posix/planner.h"
#include "platform/posix/planner/entry_types.h"
#include "platform/posix/workers.h"
#include "platform/progress.h"
#include "platform/stack_guard.h"

namespace {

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
// While the walk is held (a long stretch, a wait), the window counts only
// those a worker is still on, up to this many handed out in all (the pool's
// bounds on nodes and entries held keep the memory they take).
constexpr std::size_t held_window = 1024;
// The walk's stack must reach every level a worker may remove below the
// directory that handed it out; a level takes a few hundred bytes, a
// sanitizer build's some kilobytes.
constexpr std::size_t stack_for_nodes = std::size_t{64} * 64 * 1024;

// One per held directory, innermost last.
struct level {
  std::uint64_t serial = 0;
  // Where it comes in the walk's order, made only once a node is made below
  // it (most levels of a deep chain hand nothing out): order_index below the
  // level before it, or, not from_outer, as an operand's own search.
  walk_order order;
  work_node* node = nullptr;         // the node its listing came from, if any
  // Root nodes handed out from a directory the walk read itself, held as the
  // children of a node of the level's own (made with the first), so that
  // they are found and let go as those of a listed node are.
  std::unique_ptr<work_node> roots;
  std::size_t next_to_hand_out = SIZE_MAX;  // SIZE_MAX: none is handed out
  std::size_t roots_pending = 0;            // handed out, not yet come to
  std::shared_ptr<shared_handle> handle;
  held_dir* dir = nullptr;  // held until the level ends
  std::size_t inside = SIZE_MAX;  // the entry the walk is in below it, if any
  std::uint32_t order_index = 0;
  bool order_from_outer = false;
  bool gone = false;                 // that node was removed: no handle
  // Listed before the run had seen enough to start workers: its subdirectories
  // after the entry the walk comes to when it has are handed out then.
  bool may_start_later = false;
};

// The node made into the next held directory, between planner_open_listed and
// planner_search_opened.
struct adopted_node {
  std::uint64_t serial = 0;
  work_node* node = nullptr;
  bool gone = false;
};

struct hand_out_record {
  std::vector<level> levels;
  std::uint64_t operand_searches = 0;
  std::size_t entries_listed = 0;  // by the walk itself, this run
  adopted_node adopted;
};

hand_out_record handed_out;

level* level_of(const held_dir* d) {
  std::vector<level>& levels = handed_out.levels;
  if (levels.empty() || levels.back().serial != d->serial) return nullptr;
  return &levels.back();
}

// The node whose children are the nodes of l's entries, if any.
work_node* parent_of_kids(const level* l) { return l->node ? l->node : l->roots.get(); }

// The node of entry index of l's directory, if one was made: the node's own lookup.
work_node* child_at(const level* l, std::size_t index) {
  const work_node* parent = parent_of_kids(l);
  return parent ? parent->child_at(index) : nullptr;
}

bool has_kids(const level* l) { return l->node || (l->roots && !l->roots->children.empty()); }

// l's place in the walk's order, made now with those of the levels above it
// still without one. Throws std::bad_alloc (those made are kept).
const walk_order& order_of_level(level* l) {
  std::vector<level>& levels = handed_out.levels;
  const std::size_t k = static_cast<std::size_t>(l - levels.data());
  std::size_t first = k;
  while (first > 0 && !levels[first].order && levels[first].order_from_outer) --first;
  for (; first <= k; ++first) {
    level& at = levels[first];
    if (at.order) continue;
    const walk_order up = at.order_from_outer && first > 0 ? levels[first - 1].order : nullptr;
    at.order = order_below(up, at.order_index);
  }
  return l->order;
}

// A root node for entry i of d, its parent's handle shared with the workers.
// None when no handle can be shared.
std::unique_ptr<work_node> make_root(level* l, const held_dir* d, std::size_t i) {
  if (!l->handle) l->handle = workers_share_handle(d->fd);
  if (!l->handle) return nullptr;
  auto n = std::make_unique<work_node>();
  n->parent = l->handle;
  n->name.assign(d->contents.name_of(i));
  n->ino = d->contents.entries[i].ino;
  n->dev = d->dev;
  n->order = order_below(order_of_level(l), static_cast<std::uint32_t>(i));
  return n;
}

// Records n as the root node of entry i, in fresh as well. Throws std::bad_alloc.
void add_root(level* l, std::unique_ptr<work_node> n, std::size_t i, std::vector<work_node*>* fresh) {
  if (!l->roots) l->roots = std::make_unique<work_node>();
  work_node& r = *l->roots;
  r.children.reserve(r.children.size() + 1);
  r.child_index.reserve(r.child_index.size() + 1);
  fresh->reserve(fresh->size() + 1);
  fresh->push_back(n.get());
  r.children.push_back(std::move(n));
  r.child_index.push_back(static_cast<std::uint32_t>(i));
  ++l->roots_pending;
}

// Hands out subdirectories of a directory the walk read itself, from
// next_to_hand_out on, up to the window; walk_at is the entry the walk is at.
// Throws std::bad_alloc, with what was made in fresh.
// Of those, finished are done with by the workers and count against
// held_window alone.
void hand_out_more(level* l, held_dir* d, std::size_t walk_at, std::vector<work_node*>* fresh,
                   std::size_t finished) {
  const dir_contents& c = d->contents;
  const std::size_t most = finished > 0 ? held_window : hand_out_window;
  while (l->next_to_hand_out < c.entries.size() && l->roots_pending - finished < hand_out_window &&
         l->roots_pending < most && workers_may_take_more()) {
    const std::size_t i = l->next_to_hand_out;
    if (c.entries[i].type == DT_UNKNOWN && i >= d->typed_until) {
      if (i >= walk_at + 2 * typed_slice) break;  // handed out as the walk comes nearer
      type_slice(d, i);
    }
    const search_entry& e = c.entries[i];
    // An entry of unknown type (file systems that list no types) may be a
    // directory: its worker finds out, and leaves anything else to the walk.
    if ((e.type == DT_DIR || e.type == DT_UNKNOWN) && !is_unspellable_name(c.name_of(i))) {
      std::unique_ptr<work_node> n = make_root(l, d, i);
      if (!n) break;
      add_root(l, std::move(n), i, fresh);
    }
    ++l->next_to_hand_out;
  }
}

// Hands out the next subdirectories of d, up to the window; at is the entry
// the walk has come to. In a directory a worker listed, its worker's window.
void top_up(level* l, held_dir* d, std::size_t at, std::size_t finished = 0) {
  if (l->node) {
    workers_make_more(l->node, d->contents, at);
    return;
  }
  if (l->next_to_hand_out == SIZE_MAX || d->fd < 0) return;
  std::vector<work_node*> fresh;
  try {
    hand_out_more(l, d, at == dir_contents::npos ? d->contents.sorted_from : at, &fresh, finished);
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
  work_node* parent = parent_of_kids(l);
  const std::vector<std::uint32_t>& indices = parent->child_index;
  const auto it = std::lower_bound(indices.begin(), indices.end(), index);
  const std::size_t at = static_cast<std::size_t>(it - indices.begin());
  if (it != indices.end() && *it == index && parent->children[at].get() == kid)
    parent->children[at].reset();
  else
    kid->walk_done = true;  // not found where it should be: at least never asked again
  if (!l->node && l->roots_pending > 0) --l->roots_pending;
}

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
  std::vector<level>& levels = handed_out.levels;
  for (std::size_t k = 0; k + 1 < levels.size(); ++k) {
    level& l = levels[k];
    if (!l.may_start_later) continue;
    l.may_start_later = false;
    if (!l.dir || l.dir->fd < 0 || l.inside == SIZE_MAX) continue;
    l.next_to_hand_out = l.inside + 1;
    top_up(&l, l.dir, l.inside);
  }
}

// Where in the walk's order d's level l comes, and for an entry of a held
// level, that level's entry the walk is now inside.
void place_in_order(level* l, held_dir* d, held_dir* outer) {
  level* up = outer ? level_of(outer) : nullptr;
  if (!up) {
    l->order_index = static_cast<std::uint32_t>(++handed_out.operand_searches);
    return;
  }
  up->inside = outer->contents.find(held_name_in(outer, d).data());  // d is the innermost: a NUL ends it
  l->order_index = static_cast<std::uint32_t>(up->inside);
  l->order_from_outer = true;  // up is the level before l's
}

// The first subdirectory is the walk's next: those after it go to the workers.
void hand_out_first(level* top, held_dir* d) {
  std::size_t i = d->contents.sorted_from;
#ifndef KAVRIN_EAGER_WORKERS
  type_slice(d, i);
  while (i < d->contents.entries.size() && type_known_not_directory(d->contents.entries[i].type)) ++i;
  ++i;
#endif
  top->next_to_hand_out = i;
  top_up(top, d, dir_contents::npos);
}

// Records d's level (l), and hands its subdirectories out if the run allows.
void push_level(level l, held_dir* d, bool hand_out) {
  hand_out_record& h = handed_out;
  const std::size_t listed_before = h.entries_listed;
  if (!l.node) h.entries_listed += d->contents.entries.size();
  const bool eligible = hand_out && !l.node && !d->pinned && d->fd >= 0 && stack_guard_room() >= stack_for_nodes;
  const bool may = eligible && h.entries_listed >= entries_before_workers;
  l.may_start_later = eligible && !may;
  l.dir = d;
  h.levels.push_back(std::move(l));
  // Only when the run crosses the mark: the levels listed after it never
  // wait, and a look at every level at every search would make a chain's
  // walk take time in the square of its depth.
  if (listed_before < entries_before_workers && h.entries_listed >= entries_before_workers) start_outer_levels();
  if (may) hand_out_first(&h.levels.back(), d);
}

void end_level(level& l) {
  const work_node* parent = parent_of_kids(&l);
  if (!parent) return;
  for (const auto& kid : parent->children) {
    if (!kid || kid->walk_done) continue;
    workers_wait_final(kid.get());
    workers_release(kid.get());
  }
}

// Node kid of entry index i of l, which the walk has come to: true if the
// workers are done with it and listed it, so that their record answers.
// Otherwise it is the walk's from now on.
bool claim_listed(level* l, held_dir* d, work_node* kid, std::size_t i) {
  if (workers_claim(kid, hand_out_while_held) == node_state::settled && kid->listed) return true;
  consume(l, kid, i);
  top_up(l, d, i);
  return false;
}

}  // namespace

bool hand_out_did(const held_dir* d, std::size_t k) {
  const level* l = level_of(d);
  return l && l->node && k < l->node->done.size() && l->node->done[k];
}

void hand_out_before_typing(held_dir* d, std::size_t from) {
  level* l = level_of(d);
  const dir_contents& c = d->contents;
  if (l && !l->node && l->next_to_hand_out < c.entries.size() && c.entries[l->next_to_hand_out].type == DT_UNKNOWN)
    top_up(l, d, from);
}

bool hand_out_done(held_dir* d, const char* name, mode_t* mode) {
  level* l = level_of(d);
  if (l && l->may_start_later && handed_out.entries_listed >= entries_before_workers) start_later(l, d, name);
  if (!l || !has_kids(l)) return false;
  const std::size_t i = d->contents.find(name);
  if (i == dir_contents::npos) return false;
  if (hand_out_did(d, i)) {
    *mode = DTTOIF(d->contents.entries[i].type);
    progress_entry();  // counted as the walk comes to it
    return true;
  }
  work_node* kid = child_at(l, i);
  if (!kid && l->node && d->contents.entries[i].type == DT_DIR) {
    // Not made into a node yet: the walk's own, and its worker's window
    // moves on past it.
    top_up(l, d, i);
    return false;
  }
  if (!kid || kid->walk_done || !claim_listed(l, d, kid, i)) return false;
  *mode = S_IFDIR | (kid->status.st_mode & 07777);
  progress_entry();
  return true;
}

void hand_out_while_held() {
  std::vector<level>& levels = handed_out.levels;
  // Only directories the walk read itself and is inside (it is below each
  // but the innermost, in the entry inside names): a worker's listing has
  // its worker's window, and the walk's own directory hands out as the walk
  // comes on. Nothing the walk has come to is handed out.
  for (std::size_t k = 0; k + 1 < levels.size(); ++k) {
    level& l = levels[k];
    if (l.node || !l.roots || !l.dir || l.dir->fd < 0 || l.inside == SIZE_MAX || l.next_to_hand_out <= l.inside ||
        l.next_to_hand_out >= l.dir->contents.entries.size())
      continue;
    top_up(&l, l.dir, l.inside, workers_count_final(l.roots.get()));
  }
}

bool hand_out_take(held_dir* d, const char* name) {
  level* l = level_of(d);
  if (!l || !has_kids(l)) return false;
  const std::size_t i = d->contents.find(name);
  if (i == dir_contents::npos) return false;
  if (hand_out_did(d, i)) {
    l->node->done[i] = false;
    return true;
  }
  work_node* kid = child_at(l, i);
  if (!kid || kid->walk_done) return false;
  // Everything below it settles first: the removal is then the plain one's.
  workers_wait_final(kid);
  const bool removed = kid->removed;
  consume(l, kid, i);
  top_up(l, d, i);
  return removed;
}

void hand_out_reset() {
  planner_finish();
  handed_out.operand_searches = 0;
}

void planner_search_opened(held_dir* d, held_dir* outer, bool hand_out) {
  adopted_node& adopted = handed_out.adopted;
  try {
    level l;
    l.serial = d->serial;
    if (adopted.serial == d->serial && adopted.node) {
      l.node = adopted.node;
      l.gone = adopted.gone;
      l.order = adopted.node->order;
    } else if (!hand_out) {
      return;  // nothing is handed out below it either
    } else {
      place_in_order(&l, d, outer);
    }
    adopted = {};
    push_level(std::move(l), d, hand_out);
  } catch (const std::bad_alloc&) {
    adopted = {};
  }
}

void planner_search_closing(const held_dir* d) {
  // Searches opened inside it came later, with greater serials, and end with it.
  std::vector<level>& levels = handed_out.levels;
  while (!levels.empty() && levels.back().serial >= d->serial) {
    end_level(levels.back());
    levels.pop_back();
  }
}

// The held directory made of kid's listing, kid settled and listed; none if
// it is not the directory the workers listed (or no memory to hold it).
std::unique_ptr<held_dir> adopt_listing(held_dir* top, const char* name, work_node* kid, bool gone) {
  try {
    return held_adopt(top->fd, name, kid->status, std::move(kid->contents), gone);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<held_dir> planner_open_listed(held_dir* top, const char* name) {
  level* l = level_of(top);
  if (!l) return nullptr;
  work_node* kid = child_at(l, top->contents.find(name));
  if (!kid || kid->walk_done) return nullptr;
  if (workers_claim(kid) != node_state::settled || !kid->listed || kid->contents_taken) return nullptr;
  try {
    handed_out.levels.reserve(handed_out.levels.size() + 1);  // its level is then recorded without fail
  } catch (const std::bad_alloc&) {
    return nullptr;  // searched afresh; the workers' record is not asked
  }
  const bool gone = workers_enter(kid);
  workers_contents_taken(kid);  // counted as they are, before they move
  std::unique_ptr<held_dir> d = adopt_listing(top, name, kid, gone);
  if (!d) {
    // Searched afresh, and the workers' record of it is not asked.
    workers_wait_final(kid);
    kid->done = {};
    kid->listed = false;
    return nullptr;
  }
  // A worker may have opened it up: the walk puts it back now, when it
  // leaves it or on its way out, as if it had opened it up itself.
  mode_t original_mode;
  if (workers_take_opened_up(kid, &original_mode)) held_note_opened_up(d.get(), original_mode);
  handed_out.adopted = {d->serial, kid, gone};
  return d;
}

bool planner_level_gone(const held_dir* d) {
  const level* l = level_of(d);
  return l && l->gone;
}

std::size_t planner_handle_share(std::size_t limit) { return workers_handle_share(limit); }

void planner_finish() {
  workers_stop();
  std::vector<level>& levels = handed_out.levels;
  while (!levels.empty()) {
    end_level(levels.back());
    levels.pop_back();
  }
  handed_out.adopted = {};
  handed_out.entries_listed = 0;
}
