// The node protocol: how a node settles, finishes (and is removed in its
// parent), is taken back or released, and has children made of it. Every
// function but the walk-order links runs with the workers' lock held.
#include "platform/posix/workers/work_node.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/safety_checks.h"

namespace {

// Whether every piece of n is gone: its files, its children's trees, and
// nothing of it left to the walk. Only such a node is removed by a worker.
bool is_complete(const work_node* n) REQUIRES(the_pool.lock) {
  return n->listed && n->files_all_done && n->children_all_removed && !n->left_to_walk &&
         n->made == n->subdirectories.size();
}

// The removal of n in its parent's handle, the lock let go around the call:
// 0, or the host's reason.
int remove_unlocked(work_node* n, int parent_fd) REQUIRES(the_pool.lock) {
  the_pool.lock.unlock();
  const int refused = unlinkat(parent_fd, n->name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
  the_pool.lock.lock();
  return refused;
}

// Removes complete n in its parent. Refused there for want of write, a
// parent that is a worker's node is opened up as the walk would open it up,
// and the removal is tried once more (not once a stop is asked for).
void remove_in_parent(work_node* n) REQUIRES(the_pool.lock) {
  const int parent_fd = n->parent->fd;
  n->removing = true;
  int refused = remove_unlocked(n, parent_fd);
  if ((refused == EACCES || refused == EPERM) && n->up && n->up->self && n->up->self->fd == parent_fd &&
      node_open_up(n->up) && !pool_stopping())
    refused = remove_unlocked(n, parent_fd);
  n->removing = false;
  n->removed = refused == 0;
}

// n is final: a directory opened up that is still there gets its own
// permissions back, through the handle it was opened up through. One that
// is gone needs none.
void put_back(work_node* n) REQUIRES(the_pool.lock) {
  if (n->opened_up && !n->removed && n->self) fchmod(n->self->fd, n->original_mode);
  n->opened_up = false;
}

// A node of entry i of n's listing c, one level below n. Throws std::bad_alloc.
std::unique_ptr<work_node> child_node(work_node* n, const dir_contents& c, std::uint32_t i) {
  auto child = std::make_unique<work_node>();
  child->name.assign(c.name_of(i));
  child->ino = c.entries[i].ino;
  child->dev = n->status.st_dev;
  child->order = order_below(n->order, i);
  child->up = n;
  child->depth = n->depth + 1;
  return child;
}

// Makes and queues a node of entry i of c below n. Throws std::bad_alloc,
// with nothing changed.
void add_child(work_node* n, const dir_contents& c, std::uint32_t i) REQUIRES(the_pool.lock) {
  n->children.reserve(n->children.size() + 1);
  n->child_index.reserve(n->child_index.size() + 1);
  auto child = child_node(n, c, i);
  child->parent = n->self;
  the_pool.queue.insert(child.get());
  n->children.push_back(std::move(child));
  n->child_index.push_back(i);
  ++n->made;
  ++n->live;
  ++n->unfinished_children;
}

}  // namespace

walk_order order_below(const walk_order& up, std::uint32_t index) {
  auto link = std::make_shared<order_link>();
  link->up = up;
  link->index = index;
  link->depth = up ? up->depth + 1 : 0;
  return link;
}

bool comes_before(const order_link* a, const order_link* b) {
  if (a == b || !a || !b) return false;
  while (a->depth > b->depth) {
    if (a->up.get() == b) return true;  // below b
    a = a->up.get();
  }
  while (b->depth > a->depth) {
    if (b->up.get() == a) return false;
    b = b->up.get();
  }
  while (a->up != b->up) {
    a = a->up.get();
    b = b->up.get();
  }
  return a->index < b->index;
}

bool by_walk_order::operator()(const work_node* a, const work_node* b) const {
  if (comes_before(a->order.get(), b->order.get())) return true;
  if (comes_before(b->order.get(), a->order.get())) return false;
  return a < b;
}

work_node* work_node::child_at(std::size_t index) const {
  auto it = std::lower_bound(child_index.begin(), child_index.end(), index);
  if (it == child_index.end() || *it != index) return nullptr;
  return children[static_cast<std::size_t>(it - child_index.begin())].get();
}

bool node_waiting_for_more(const work_node* n) {
  the_pool.lock.assert_held();
  return !n->no_more && n->made < n->subdirectories.size();
}

void node_settle(work_node* n, bool listed, bool cut) {
  the_pool.lock.assert_held();
  if (cut) {
    // None of those left is made into a node from now on: they are the walk's.
    if (n->made < n->subdirectories.size()) n->left_to_walk = true;
    n->subdirectories.resize(n->made);
  }
  n->listed = listed;
  n->state = node_state::settled;
  if (listed) {
    the_pool.entries_held += n->contents.entries.size();
  } else {
    --the_pool.outstanding;
    n->contents = dir_contents{};
  }
  if (the_pool.quitting) {
    // The nodes made were queued before the workers were told to stop, and
    // were taken back then; no more are made.
    n->no_more = true;
    if (n->made < n->subdirectories.size()) n->left_to_walk = true;
  }
  pool_wake_workers();
  pool_wake_walk(n);
  if (n->unfinished_children == 0 && !node_waiting_for_more(n)) node_finish(n);
}

void node_finish(work_node* n) {
  the_pool.lock.assert_held();
  while (n) {
    // Its removal in its parent lets the lock go: meanwhile the walk, taking
    // back what is below a node, may come to finish it too. The finish under
    // way is the only one.
    if (n->final || n->removing) return;
    if (is_complete(n) && !pool_stopping() && n->parent && !n->walk_holds) remove_in_parent(n);
    put_back(n);
    n->final = true;
    n->parent.reset();
    n->self.reset();
    pool_wake_walk(n);
    work_node* up = n->up;
    if (!up) return;
    --up->unfinished_children;
    if (!n->removed) up->children_all_removed = false;
    if (up->state != node_state::settled || up->unfinished_children != 0 || node_waiting_for_more(up)) return;
    n = up;
  }
}

bool node_open_up(work_node* n) {
  the_pool.lock.assert_held();
  if (n->opened_up) return true;
  if (n->walk_holds || n->final || !n->self || pool_stopping()) return false;
  // Made under the lock, once a directory: the change and its record are one.
  struct stat st;
  if (fstat(n->self->fd, &st) != 0 || !may_open_up(st)) return false;
  if (fchmod(n->self->fd, (st.st_mode & 07777) | S_IWUSR) != 0) return false;
  n->opened_up = true;
  n->original_mode = st.st_mode & 07777;
  return true;
}

bool node_take_opened_up(work_node* n, mode_t* original_mode) {
  the_pool.lock.assert_held();
  if (!n->opened_up) return false;
  n->opened_up = false;
  *original_mode = n->original_mode;
  return true;
}

void node_make_no_more(work_node* n) {
  the_pool.lock.assert_held();
  if (n->state != node_state::settled || n->no_more) return;
  n->no_more = true;
  if (n->made < n->subdirectories.size()) n->left_to_walk = true;
  if (n->unfinished_children == 0 && !n->final) node_finish(n);
}

void node_take_back(work_node* n) {
  the_pool.lock.assert_held();
  the_pool.queue.erase(n);
  n->state = node_state::taken;
  node_finish(n);
}

void node_take_back_below(work_node* n) {
  the_pool.lock.assert_held();
  for (auto& child : n->children) {
    if (!child) continue;  // the walk is done with it
    if (child->state == node_state::queued) node_take_back(child.get());
    else if (child->state == node_state::settled) node_take_back_below(child.get());
  }
  node_make_no_more(n);
}

void node_contents_taken(work_node* n) {
  the_pool.lock.assert_held();
  if (!n->listed || n->contents_taken) return;
  n->contents_taken = true;
  the_pool.entries_held -= n->contents.entries.size();
  --the_pool.outstanding;
}

void node_release(work_node* n) {
  the_pool.lock.assert_held();
  if (!n->released && n->up && n->up->live > 0) --n->up->live;
  n->released = true;
  node_contents_taken(n);
  for (auto& child : n->children)
    if (child) node_release(child.get());
}

bool node_make_children(work_node* n, const dir_contents& c, std::size_t walk_from) {
  the_pool.lock.assert_held();
  bool fresh = false;
  bool memory = true;
  while (node_waiting_for_more(n)) {
    const std::uint32_t i = n->subdirectories[n->made];
    if (i < walk_from || i >= c.entries.size()) {
      ++n->made;  // the walk's own: come to, or passed
      n->left_to_walk = true;
      continue;
    }
    if (n->live >= child_window || pool_stopping() || !n->self) break;
    try {
      add_child(n, c, i);
    } catch (const std::bad_alloc&) {
      memory = false;
      break;
    }
    fresh = true;
  }
  if (fresh) pool_wake_workers();
  return memory;
}
