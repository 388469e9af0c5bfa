// The workers: threads that remove whole directories ahead of a removing
// walk (see workers.h). One lock guards the queue and every node's shared
// fields; host calls are made outside it.
#include "platform/posix/workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "platform/interruption.h"
#include "platform/posix/host_facts.h"
#include "platform/posix/safety_checks.h"
#include "platform/search_core.h"

namespace {

#ifdef KAVRIN_EAGER_WORKERS
// Small trees reach every path: two workers, two nodes at a time.
constexpr std::size_t max_outstanding = 2;
constexpr std::size_t fixed_workers = 2;
constexpr std::size_t max_workers = 16;
#else
// Nodes started and not yet taken over by the walk, and the entries their
// listings hold: the memory the work ahead may take beyond the walk's own.
constexpr std::size_t max_outstanding = 64;
constexpr std::size_t fixed_workers = 0;  // as many as processors (four at most), more while calls wait
constexpr std::size_t max_workers = 8;
#endif
constexpr std::size_t most_at_start = 4;
constexpr std::size_t max_entries_held = std::size_t{1} << 18;
// Below the walk's directory that handed it out, no node is made deeper than
// this: the walk's stack must reach every level a worker removes.
constexpr int max_node_depth = 64;
// Subdirectories of one node made into nodes and not yet released by the
// walk (each costs a few hundred bytes until then): the walk makes the next
// ones as it releases these. A small tree reaches that path in the eager build.
#ifdef KAVRIN_EAGER_WORKERS
constexpr std::size_t child_window = 2;
#else
constexpr std::size_t child_window = 32;
#endif

struct by_walk_order {
  bool operator()(const work_node* a, const work_node* b) const {
    if (comes_before(a->order.get(), b->order.get())) return true;
    if (comes_before(b->order.get(), a->order.get())) return false;
    return a < b;
  }
};

std::mutex lock;
std::condition_variable work_ready;  // workers wait here
std::condition_variable walk_wakes;  // the walk waits here
// Workers waiting for work: a change wakes as many as it gives work to, not
// every one of them (which then only fight over the lock and sleep again).
std::size_t idle = 0;
// The node the walk waits on, if it does: only news of it or of a node below
// it wakes the walk.
const work_node* walk_waits_for = nullptr;
std::set<work_node*, by_walk_order> queue;
std::vector<std::thread> threads;
std::size_t most_workers = max_workers;  // this run's bound, set when they start
std::atomic<bool> quitting{false};  // read without the lock between removals
std::size_t outstanding = 0;    // running, or settled with contents the walk has not taken
std::size_t entries_held = 0;   // in those contents

std::atomic<std::size_t> handles_held{0};
std::size_t handle_share = 0;

bool stopping() { return quitting || stop_requested(); }

// Threads started while one of these lives have every signal blocked: a
// handler runs beside the walk, never on them.
class signals_blocked {
 public:
  signals_blocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before_);
  }
  ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  signals_blocked(const signals_blocked&) = delete;
  signals_blocked& operator=(const signals_blocked&) = delete;

 private:
  sigset_t before_;
};

bool room_for_more() { return outstanding < max_outstanding && entries_held < max_entries_held; }

// Wakes the workers that can now start a node. With the lock held.
void wake_workers() {
  if (queue.empty() || !room_for_more() || idle == 0) return;
  const std::size_t startable = std::min(queue.size(), max_outstanding - outstanding);
  if (startable >= idle) {
    work_ready.notify_all();
    return;
  }
  for (std::size_t i = 0; i < startable; ++i) work_ready.notify_one();
}

// Something about n changed: wakes the walk if it waits on n or above it.
// With the lock held.
void wake_walk(const work_node* n) {
  if (!walk_waits_for) return;
  for (const work_node* m = n; m; m = m->up) {
    if (m == walk_waits_for) {
      walk_wakes.notify_one();
      return;
    }
  }
}

// The walk waits on n until ready() holds. With the lock held (given as l).
template <class Ready>
void walk_wait(const work_node* n, std::unique_lock<std::mutex>& l, Ready ready) {
  while (!ready()) {
    walk_waits_for = n;
    walk_wakes.wait(l);
    walk_waits_for = nullptr;
  }
}

// A place for one more handle in the workers' share, if there is one.
bool take_handle_slot() {
  std::size_t held = handles_held.load();
  do {
    if (held >= handle_share) return false;
  } while (!handles_held.compare_exchange_weak(held, held + 1));
  return true;
}

void give_back_handle_slot() { handles_held.fetch_sub(1); }

// Whether n still has subdirectories to be made into nodes as the walk
// comes to it: it is not finished until then. With the lock held.
bool waiting_for_more(const work_node* n) { return !n->no_more && n->made < n->subdirectories.size(); }

// The node is done with for good: no worker touches it or anything below it
// again. Its parent may then be complete too, and is removed by whoever
// settles its last piece. Called with the lock held (given as l); unlocks it
// only around a removal.
void finish(work_node* n, std::unique_lock<std::mutex>& l) {
  while (n) {
    const bool complete = n->listed && n->files_all_done && n->children_all_removed && !n->left_to_walk &&
                          n->made == n->subdirectories.size();
    if (complete && !stopping() && n->parent && !n->walk_holds) {
      const int parent_fd = n->parent->fd;
      n->removing = true;
      l.unlock();
      const bool gone = unlinkat(parent_fd, n->name.c_str(), AT_REMOVEDIR) == 0;
      l.lock();
      n->removing = false;
      n->removed = gone;
    }
    n->final = true;
    n->parent.reset();
    n->self.reset();
    wake_walk(n);
    work_node* up = n->up;
    if (!up) return;
    --up->unfinished_children;
    if (!n->removed) up->children_all_removed = false;
    if (up->state != node_state::settled || up->unfinished_children != 0 || waiting_for_more(up)) return;
    n = up;
  }
}

// No more of n's subdirectories will be made into nodes: those left are the
// walk's, and n is finished once its nodes are. With the lock held.
void make_no_more(work_node* n, std::unique_lock<std::mutex>& l) {
  if (n->state != node_state::settled || n->no_more) return;
  n->no_more = true;
  if (n->made < n->subdirectories.size()) n->left_to_walk = true;
  if (n->unfinished_children == 0 && !n->final) finish(n, l);
}

// Takes back a queued node: it and everything below it are the walk's.
void take_back(work_node* n, std::unique_lock<std::mutex>& l) {
  queue.erase(n);
  n->state = node_state::taken;
  finish(n, l);
}

// Whether the directory opened as n, of status st, is the entry its parent's
// listing named. Some file systems (FUSE without inode numbers, for one)
// list every entry with an inode they do not know: the name's own status,
// never through a link, then says which directory it leads to, as the walk's
// own status query before its search would.
bool is_listed_entry(const work_node* n, const struct stat& st) {
  if (st.st_ino == n->ino) return true;
  struct stat named;
  return fstatat(n->parent->fd, n->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(named.st_mode) &&
         named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

// Opens n, checks it is the directory its parent's listing named and one
// that only this user may change, and reads it. The handle, or -1.
int open_and_read(work_node* n) {
  if (!n->parent || !take_handle_slot()) return -1;
  const int fd = openat(n->parent->fd, n->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    give_back_handle_slot();
    return -1;
  }
  struct stat& st = n->status;
  const bool fit = fstat(fd, &st) == 0 && worker_may_take(st, n->dev, S_ISDIR(st.st_mode) && is_listed_entry(n, st));
  if (!fit || read_directory_quietly(fd, &n->contents) != 0) {
    ::close(fd);
    give_back_handle_slot();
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
    if (stopping() || fstatat(fd, c.name_of(i), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    c.entries[i].type = IFTODT(st.st_mode);
  }
  return true;
}

// Where the listing gave no types, entries are typed and their files
// removed a slice at a time: the status just taken keeps the file system's
// lookup of each name fresh for its removal (a remote one forgets it within
// about a second, and would look the name up again). A listing with types
// is one slice, in the whole directory's inode order.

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

// Makes nodes of n's next known subdirectories, up to the window, and queues
// them: they run while n's own files go, as they would once n has settled
// (nothing below a directory depends on whether its files have gone yet).
// On a slow file system a directory of many files otherwise keeps its
// subdirectories waiting for all of them. Those not made yet are made later,
// by its worker or as the walk comes. Throws std::bad_alloc, with every node
// made before queued.
void make_children(work_node* n, int fd) {
  if (n->made == n->subdirectories.size() || n->live >= child_window) return;
  if (!n->self) {
    n->self = std::make_shared<shared_handle>(-1);
    n->self->fd = fd;  // from now on the handle is the children's
  }
  std::unique_lock<std::mutex> l(lock);
  bool fresh = false;
  try {
    while (!quitting && n->made < n->subdirectories.size() && n->live < child_window) {
      n->children.reserve(n->children.size() + 1);
      n->child_index.reserve(n->child_index.size() + 1);
      const std::uint32_t i = n->subdirectories[n->made];
      auto child = child_node(n, n->contents, i);
      child->parent = n->self;
      queue.insert(child.get());
      n->children.push_back(std::move(child));
      n->child_index.push_back(i);
      ++n->made;
      ++n->live;
      ++n->unfinished_children;
      fresh = true;
    }
  } catch (const std::bad_alloc&) {
    if (fresh) wake_workers();
    throw;
  }
  if (fresh) wake_workers();
}

// Removes n's files in inode order and makes nodes of its subdirectories.
// Stops at the first failure, leaving the rest to the walk: its files, and
// the subdirectories not made into nodes by then.
void work_on(work_node* n, int fd) {
  dir_contents& c = n->contents;
  const std::size_t count = c.entries.size();
  n->done.assign(count, false);
  bool failed = false;
  bool any_unknown = false;
  for (std::size_t i = c.sorted_from; i < count; ++i) {
    if (is_unspellable_name(c.name_of(i))) failed = true;  // never touched: the directory stays
    else if (c.entries[i].type == DT_UNKNOWN) any_unknown = true;
  }
  // Below this depth the walk removes what lies deeper: no nodes, and the
  // node is never complete.
  const bool may_make = n->depth < max_node_depth;
  bool any_subdirectory = false;
  std::vector<std::uint32_t> files;
  std::vector<std::uint32_t> unknown;
  if (failed && any_unknown) {
    // Nothing is removed here; the walk still takes the types it is given.
    for (std::size_t i = c.sorted_from; i < count; ++i)
      if (c.entries[i].type == DT_UNKNOWN && !is_unspellable_name(c.name_of(i)))
        unknown.push_back(static_cast<std::uint32_t>(i));
    type_entries(fd, c, unknown);
  }
  const std::size_t slice = any_unknown ? typed_slice : count;
  for (std::size_t from = c.sorted_from; from < count && !failed; from += slice) {
    const std::size_t to = std::min(count, from + slice);
    unknown.clear();
    files.clear();
    for (std::size_t i = from; i < to; ++i)
      if (c.entries[i].type == DT_UNKNOWN) unknown.push_back(static_cast<std::uint32_t>(i));
    if (!unknown.empty() && !type_entries(fd, c, unknown)) {
      failed = true;
      break;
    }
    for (std::size_t i = from; i < to; ++i) {
      if (c.entries[i].type != DT_DIR) files.push_back(static_cast<std::uint32_t>(i));
      else if (may_make) n->subdirectories.push_back(static_cast<std::uint32_t>(i));
      else any_subdirectory = true;
    }
    if (!stopping()) make_children(n, fd);
    std::sort(files.begin(), files.end(),
              [&c](std::uint32_t a, std::uint32_t b) { return c.entries[a].ino < c.entries[b].ino; });
    for (std::uint32_t i : files) {
      if (stopping() || unlinkat(fd, c.name_of(i), 0) != 0) {
        failed = true;
        break;
      }
      n->done[i] = true;
    }
  }
  n->files_all_done = !failed && !any_subdirectory;
  if (failed || stopping()) {
    // None of those left is made into a node from now on: they are the walk's.
    if (n->made < n->subdirectories.size()) n->left_to_walk = true;
    n->subdirectories.resize(n->made);
  }
}

void run_node(work_node* n) {
  int fd = -1;
  bool listed = false;
  try {
    fd = stopping() ? -1 : open_and_read(n);
    if (fd >= 0) {
      work_on(n, fd);
      listed = true;
    }
  } catch (const std::bad_alloc&) {
    // Whatever was removed is recorded, and the nodes made run on; the rest
    // is the walk's.
    if (n->made < n->subdirectories.size()) n->left_to_walk = true;
    n->subdirectories.resize(n->made);
    n->files_all_done = false;
    listed = fd >= 0 && n->done.size() == n->contents.entries.size();
  }
  if (fd >= 0 && !n->self) {
    ::close(fd);
    give_back_handle_slot();
  }
  std::unique_lock<std::mutex> l(lock);
  n->listed = listed;
  n->state = node_state::settled;
  if (listed) {
    entries_held += n->contents.entries.size();
  } else {
    --outstanding;
    n->contents = dir_contents{};
  }
  if (quitting) {
    // The nodes made were queued before the workers were told to stop, and
    // were taken back then; no more are made.
    n->no_more = true;
    if (n->made < n->subdirectories.size()) n->left_to_walk = true;
  }
  wake_workers();
  wake_walk(n);
  if (n->unfinished_children == 0 && !waiting_for_more(n)) finish(n, l);
}

// A worker whose host calls mostly wait (a slow or remote file system) adds
// one more, up to a bound, while there is queued work for it. Measured by
// each worker over a few nodes at a time: the time they took, less the CPU
// time it used and the time it waited for a processor (a loaded machine is
// no reason for more threads), against that CPU time. Both come from one read
// of the thread's scheduler statistics per measure, not from a clock call
// before and after each node: the CPU time a worker spends idle between
// nodes is next to nothing. The calls wait when that time is many times the
// CPU time: over 8 nodes a remote or slow file system (1 ms a call) gave 34
// to 94 times, while a local disk, whose workers also sleep on each other's
// locks and on discards, gave at most 9 (at the start of a run) and 17 on
// files with data: more workers there cost CPU for little or no gain.
// A measure also ends once its nodes have taken a while: on a slow file
// system a node of 50 files takes a tenth of a second, and eight of them
// before the first measure kept four workers on 20 such directories.
constexpr unsigned nodes_per_measure = 8;
constexpr std::int64_t measure_after_ns = 20 * 1000 * 1000;
constexpr std::int64_t waiting_per_cpu = 24;

std::int64_t clock_ns(clockid_t clock) {
  struct timespec t {};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The time this thread has run on a processor and waited for one.
struct sched_times {
  std::int64_t on_cpu = 0;
  std::int64_t runnable = 0;
};

// False where the host does not keep them.
bool read_sched_times(sched_times* t) {
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[96];
  const ssize_t n = read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  long long on_cpu = 0, runnable = 0;
  if (std::sscanf(text, "%lld %lld", &on_cpu, &runnable) != 2) return false;
  t->on_cpu = on_cpu;
  t->runnable = runnable;
  return true;
}

void work();

// Starts one more worker with the lock held; false if none could be started.
bool add_worker() {
  try {
    threads.emplace_back(work);
    return true;
  } catch (const std::exception&) {
    return false;  // fewer workers: the walk takes back what nobody starts
  }
}

void work() {
  dir_search_small_buffer();
  sched_times before;
  bool measuring = !fixed_workers && read_sched_times(&before);
  std::int64_t wall = 0;  // in the nodes of this measure
  unsigned nodes = 0;
  std::unique_lock<std::mutex> l(lock);
  for (;;) {
    while (!quitting && (queue.empty() || !room_for_more())) {
      ++idle;
      work_ready.wait(l);
      --idle;
    }
    if (quitting) return;
    work_node* n = *queue.begin();
    queue.erase(queue.begin());
    n->state = node_state::running;
    ++outstanding;
    l.unlock();
    const std::int64_t wall_at = clock_ns(CLOCK_MONOTONIC);
    run_node(n);
    bool waits = false;
    if (measuring) {
      wall += clock_ns(CLOCK_MONOTONIC) - wall_at;
      if (++nodes == nodes_per_measure || wall >= measure_after_ns) {
        sched_times now;
        measuring = read_sched_times(&now);
        if (measuring) {
          const std::int64_t cpu = now.on_cpu - before.on_cpu;
          waits = wall - cpu - (now.runnable - before.runnable) > waiting_per_cpu * cpu;
          before = now;
        }
        wall = 0;
        nodes = 0;
      }
    }
    l.lock();
    if (waits && !quitting && threads.size() < most_workers && queue.size() > 1) add_worker();
  }
}

std::size_t processors() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::clamp<std::size_t>(CPU_COUNT(&cpus), 1, max_workers);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(online), 1, max_workers) : 1;
}

// Started with every signal blocked: a handler runs beside the walk, never
// here. With the lock held.
void start_workers() {
  if (!threads.empty()) return;
  host_facts_look_up();  // the workers' checks read them, never look them up
  const signals_blocked blocked;
  // As many as processors to start with, but no more than four: on a local
  // disk a fifth worker removed no faster, and each one more spent more
  // processor time fighting the others for the lock and the file system's
  // own locks (with 15 processors, 15 workers took 1.45 times the CPU of one
  // thread on 20,000 empty files, four 1.12 times, and four were faster).
  // Waiting calls add more, up to four per processor and eight in all: on a
  // local disk whose removals wait for discards, more than four per
  // processor removed no faster and cost more processor time and memory; on
  // the slow stand-in file system 16 removed no faster than eight and took
  // more processor time.
  const std::size_t cpus = processors();
  const std::size_t start = fixed_workers ? fixed_workers : std::min(cpus, most_at_start);
  most_workers = std::min(max_workers, 4 * (fixed_workers ? fixed_workers : cpus));
  for (std::size_t i = start; i > 0 && add_worker(); --i) {
  }
}

void take_back_below(work_node* n, std::unique_lock<std::mutex>& l) {
  for (auto& child : n->children) {
    if (!child) continue;  // the walk is done with it
    if (child->state == node_state::queued) take_back(child.get(), l);
    else if (child->state == node_state::settled) take_back_below(child.get(), l);
  }
  make_no_more(n, l);
}

void release_below(work_node* n) {
  if (!n->released && n->up && n->up->live > 0) --n->up->live;
  n->released = true;
  if (n->listed && !n->contents_taken) {
    n->contents_taken = true;
    entries_held -= n->contents.entries.size();
    --outstanding;
  }
  for (auto& child : n->children)
    if (child) release_below(child.get());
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

shared_handle::~shared_handle() {
  if (fd >= 0) {
    ::close(fd);
    give_back_handle_slot();
  }
}

std::shared_ptr<shared_handle> workers_share_handle(int fd) {
  if (!take_handle_slot()) return nullptr;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    give_back_handle_slot();
    return nullptr;
  }
  try {
    return std::make_shared<shared_handle>(copy);
  } catch (const std::bad_alloc&) {
    ::close(copy);
    give_back_handle_slot();
    return nullptr;
  }
}

work_node* work_node::child_at(std::size_t index) const {
  auto it = std::lower_bound(child_index.begin(), child_index.end(), index);
  if (it == child_index.end() || *it != index) return nullptr;
  return children[static_cast<std::size_t>(it - child_index.begin())].get();
}

std::size_t workers_handle_share(std::size_t limit) {
#ifdef KAVRIN_EAGER_WORKERS
  handle_share = limit >= 64 ? 8 : 0;
#else
  handle_share = limit >= 256 ? std::min<std::size_t>(limit / 8, 160) : 0;
#endif
  return handle_share;
}

void workers_queue(const std::vector<work_node*>& nodes) {
  if (nodes.empty()) return;
  std::unique_lock<std::mutex> l(lock);
  quitting = false;
  start_workers();
  for (work_node* n : nodes) {
    if (threads.empty()) {
      n->state = node_state::taken;
      finish(n, l);
    } else {
      queue.insert(n);
    }
  }
  wake_workers();
}

node_state workers_claim(work_node* n) {
  std::unique_lock<std::mutex> l(lock);
  if (n->state == node_state::queued) take_back(n, l);
  walk_wait(n, l, [n] { return n->state != node_state::running; });
  return n->state;
}

bool workers_enter(work_node* n) {
  std::unique_lock<std::mutex> l(lock);
  walk_wait(n, l, [n] { return !n->removing; });
  if (!n->removed) n->walk_holds = true;
  return n->removed;
}

void workers_wait_final(work_node* n) {
  std::unique_lock<std::mutex> l(lock);
  if (n->state == node_state::queued) take_back(n, l);
  // Nodes a worker makes below it meanwhile are taken back as they come: a
  // queued node may wait for room that only the walk can make.
  for (;;) {
    if (n->state == node_state::settled) take_back_below(n, l);
    if (n->final) return;
    walk_waits_for = n;
    walk_wakes.wait(l);
    walk_waits_for = nullptr;
  }
}

void workers_contents_taken(work_node* n) {
  std::lock_guard<std::mutex> l(lock);
  if (!n->listed || n->contents_taken) return;
  n->contents_taken = true;
  entries_held -= n->contents.entries.size();
  --outstanding;
  wake_workers();
}

void workers_release(work_node* n) {
  std::lock_guard<std::mutex> l(lock);
  release_below(n);
  wake_workers();
}

void workers_make_more(work_node* n, const dir_contents& c, std::size_t at) {
  std::unique_lock<std::mutex> l(lock);
  if (n->state != node_state::settled || n->final) return;
  bool fresh = false;
  while (waiting_for_more(n)) {
    const std::uint32_t i = n->subdirectories[n->made];
    if (i <= at || i >= c.entries.size()) {
      ++n->made;  // the walk's own: come to, or passed
      n->left_to_walk = true;
      continue;
    }
    if (n->live >= child_window || stopping() || !n->self) break;
    try {
      n->children.reserve(n->children.size() + 1);
      n->child_index.reserve(n->child_index.size() + 1);
      auto child = child_node(n, c, i);
      child->parent = n->self;
      queue.insert(child.get());
      n->children.push_back(std::move(child));
      n->child_index.push_back(i);
    } catch (const std::bad_alloc&) {
      break;  // the walk comes to the rest itself
    }
    ++n->made;
    ++n->live;
    ++n->unfinished_children;
    fresh = true;
  }
  if (fresh) wake_workers();
  if (!waiting_for_more(n) && n->unfinished_children == 0) finish(n, l);
}

bool workers_may_take_more() {
  if (stop_requested() || handles_held.load() + 1 >= handle_share) return false;
  std::lock_guard<std::mutex> l(lock);
  return queue.size() < 4 * max_outstanding;
}

void workers_stop() {
  std::vector<std::thread> ending;
  {
    std::unique_lock<std::mutex> l(lock);
    quitting = true;
    while (!queue.empty()) take_back(*queue.begin(), l);
    work_ready.notify_all();
    ending.swap(threads);  // none is added once quitting is set
  }
  for (std::thread& t : ending) t.join();
  std::lock_guard<std::mutex> l(lock);
  quitting = false;
}

std::size_t workers_side_removal_from() {
#ifdef KAVRIN_EAGER_WORKERS
  return 4;  // small trees reach it
#else
  // Below this the thread's start and the shared lock cost more than the
  // overlap gives back.
  constexpr std::size_t side_removal_from = 4096;
  static const std::size_t from = processors() > 1 ? side_removal_from : SIZE_MAX;
  return from;
#endif
}

bool workers_side_start(side_removal* s, int dirfd, const dir_contents& contents, const std::uint32_t* entries,
                        std::size_t count) {
  s->contents = &contents;
  s->entries = entries;
  s->count = count;
  s->dirfd = dirfd;
  try {
    s->removed.assign(count, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const signals_blocked blocked;
  bool started = true;
  try {
    s->thread = std::thread([s] {
      for (std::size_t i = 0; i < s->count; ++i) {
        if (stop_requested()) return;
        if (unlinkat(s->dirfd, s->contents->name_of(s->entries[i]), 0) == 0) s->removed[i] = 1;
      }
    });
  } catch (const std::exception&) {
    started = false;  // the walk removes them all itself
  }
  return started;
}

void workers_side_join(side_removal* s) {
  if (s->thread.joinable()) s->thread.join();
}

