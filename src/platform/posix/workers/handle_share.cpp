// The workers' share of handles: counted with atomics, since every worker
// opens and closes directories without the workers' lock.
#include "platform/posix/workers/handle_share.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

// held only grows through handle_share_take, which never passes share.
// share is set by the walk's thread at start-up; atomic so that a worker
// may read it at any time.
struct handle_budget {
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> share{0};
};
handle_budget workers_handles;

}  // namespace

shared_handle::~shared_handle() {
  if (fd >= 0) {
    ::close(fd);
    handle_share_give_back();
  }
}

bool handle_share_take() {
  std::size_t held = workers_handles.held.load();
  do {
    if (held >= workers_handles.share.load(std::memory_order_relaxed)) return false;
  } while (!workers_handles.held.compare_exchange_weak(held, held + 1));
  return true;
}

void handle_share_give_back() { workers_handles.held.fetch_sub(1); }

std::size_t handle_share_free() {
  const std::size_t held = workers_handles.held.load();
  const std::size_t share = workers_handles.share.load(std::memory_order_relaxed);
  return held >= share ? 0 : share - held;
}

std::shared_ptr<shared_handle> workers_share_handle(int fd) {
  if (!handle_share_take()) return nullptr;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    handle_share_give_back();
    return nullptr;
  }
  try {
    return std::make_shared<shared_handle>(copy);
  } catch (const std::bad_alloc&) {
    ::close(copy);
    handle_share_give_back();
    return nullptr;
  }
}

std::size_t workers_handle_share(std::size_t limit) {
#ifdef KAVRIN_EAGER_WORKERS
  const std::size_t share = limit >= 64 ? 8 : 0;
#else
  const std::size_t share = limit >= 256 ? std::min<std::size_t>(limit / 8, 160) : 0;
#endif
  workers_handles.share.store(share, std::memory_order_relaxed);
  return share;
}
