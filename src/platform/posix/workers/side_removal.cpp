// The thread beside the walk: it shares nothing with the walk but its own
// side_removal record, handed over at its start and taken back at its join.
#include "platform/posix/workers/side_removal.h"

#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "platform/interruption.h"
#include "platform/posix/workers/signals_blocked.h"
#include "platform/posix/workers/worker_pool.h"

namespace {

void remove_stretch(side_removal* s) {
  for (std::size_t i = 0; i < s->count; ++i) {
    if (stop_requested()) return;
    if (unlinkat(s->dirfd, s->contents->name_of(s->entries[i]), 0) == 0) s->removed[i] = 1;
  }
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
  try {
    s->thread = std::thread(remove_stretch, s);
  } catch (const std::exception&) {
    return false;  // the walk removes them all itself
  }
  return true;
}

void workers_side_join(side_removal* s) {
  if (s->thread.joinable()) s->thread.join();
}
