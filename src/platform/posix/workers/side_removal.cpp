// The threads beside the walk or a worker: they share nothing with their
// owner but their side_removal record, handed over at their start and taken
// back at the join, and its count of entries taken, which every thread moves
// on atomically; and with each other the process's count of them.
#include "platform/posix/workers/side_removal.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "platform/posix/workers/growth_measure.h"
#include "platform/posix/workers/signals_blocked.h"
#include "platform/posix/workers/worker_pool.h"

namespace {

// Threads beside an owner now running, in the whole process: a place is
// taken by compare-and-swap before a thread starts and given back as it ends.
std::atomic<std::size_t> side_threads_running{0};

bool take_thread_place() {
  const std::size_t most = workers_side_most();
  std::size_t now = side_threads_running.load(std::memory_order_relaxed);
  while (now < most)
    if (side_threads_running.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  return false;
}

// Every thread of the stretch takes the next chunk through this one count;
// whichever takes an index is the only one to touch that entry. The join
// orders the removed flags before the owner reads them.
bool take_chunk(side_removal* s, std::size_t* from, std::size_t* to) {
  const std::size_t at = s->next.fetch_add(side_chunk, std::memory_order_relaxed);
  if (at >= s->count) return false;
  *from = at;
  *to = std::min(s->count, at + side_chunk);
  return true;
}

void remove_chunks(side_removal* s) {
  std::size_t from = 0, to = 0;
  while (!pool_stopping() && take_chunk(s, &from, &to))
    for (std::size_t i = from; i < to && !pool_stopping(); ++i)
      if (unlinkat(s->dirfd, s->contents->name_of(s->entries[i]), 0) == 0) s->removed[i] = 1;
  side_threads_running.fetch_sub(1, std::memory_order_relaxed);
}

// One more thread beside the owner; false if none could be had (the
// process's bound is reached, or the host gives none).
bool add_thread(side_removal* s) {
  if (!take_thread_place()) return false;
  const signals_blocked blocked;
  try {
    s->threads.emplace_back(remove_chunks, s);
  } catch (const std::exception&) {
    side_threads_running.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

}  // namespace

std::size_t workers_side_removal_from() {
#ifdef KAVRIN_EAGER_WORKERS
  return 4;  // small trees reach it
#else
  // Below this the thread's start and the shared lock cost more than the
  // overlap gives back.
  constexpr std::size_t side_removal_from = 4096;
  static const std::size_t from = pool_processors() > 1 ? side_removal_from : SIZE_MAX;
  return from;
#endif
}

std::size_t workers_side_most() {
  // One processor left for the walk, seven beside it at most (the pool's own
  // bound on processors): on 40,000 files of 1 KiB (ext4 with discard), as
  // uid 65534, five paired rounds, kavrin -r took 0.89 (0.75-1.17) of its
  // wall time with at most five beside the walk, for the same processor
  // time; a small program that unlinked them with two to eight threads
  // spent 1.4 to 2.4 s of processor time whatever the number.
  constexpr std::size_t most_beside = 7;
  static const std::size_t most = std::clamp<std::size_t>(pool_processors() - 1, side_threads_at_start, most_beside);
  return most;
}

bool workers_side_start(side_removal* s, int dirfd, const dir_contents& contents, const std::uint32_t* entries,
                        std::size_t count) {
  s->contents = &contents;
  s->entries = entries;
  s->count = count;
  s->dirfd = dirfd;
  s->next.store(0, std::memory_order_relaxed);
  try {
    s->removed.assign(count, 0);
    s->threads.reserve(workers_side_most());
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!add_thread(s)) return false;  // the owner removes them all itself
  workers_side_grow(s, side_threads_at_start);
  return true;
}

bool workers_side_share(side_removal* s, const std::function<bool(std::uint32_t)>& own) {
  const std::size_t most = workers_side_most();
  unlink_measure measure(most > s->threads.size());
  std::size_t from = 0, to = 0;
  while (take_chunk(s, &from, &to)) {
    for (std::size_t j = from; j < to; ++j) {
      if (pool_stopping()) return false;
      if (!own(s->entries[j])) {
        s->next.store(s->count, std::memory_order_relaxed);
        return false;
      }
      if (const std::size_t wanted = measure.unlinked(most)) workers_side_grow(s, wanted);
    }
  }
  return true;
}

bool workers_side_take(side_removal* s, std::size_t* from, std::size_t* to) { return take_chunk(s, from, to); }

void workers_side_grow(side_removal* s, std::size_t wanted) {
  const std::size_t most = std::min(wanted, workers_side_most());
  while (s->threads.size() < most && s->next.load(std::memory_order_relaxed) < s->count && add_thread(s)) {
  }
}

void workers_side_join(side_removal* s) {
  for (std::thread& t : s->threads)
    if (t.joinable()) t.join();
}
