// Stopping in order on SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE.
#include "platform/interruption.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// SIGPIPE among them: a reader such as head that went away ends the run as
// Ctrl+C does, directories put back, and the shell still sees the signal.
constexpr int stopping_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The first signal that came, 0 for none.
std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free state");

// The handler also writes a byte here, so that a wait for input on any
// thread wakes, whichever thread the signal was delivered to.
int wake_read = -1;
std::atomic<int> wake_write{-1};
bool handled = false;  // a handler was installed for at least one signal

// A second signal while the stop is under way: the user will not wait for
// it. Once this handler returns, the signal, no longer blocked, ends the
// process by its default action. A SIGPIPE never counts as one: it only says
// again that the reader is gone, as when the same Ctrl+C ended it too.
void end_at_once(int sig) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(sig, &plain, nullptr);
  raise(sig);
}

void note_signal(int sig) {
  const int saved = errno;
  int none = 0;
  if (!pending_signal.compare_exchange_strong(none, sig) && sig != SIGPIPE) end_at_once(sig);
  const int fd = wake_write.load();
  if (fd >= 0 && ::write(fd, "", 1) < 0) {
    // Full: a byte is waiting there already.
  }
  errno = saved;
}

}  // namespace

void interruption_startup() {
  bool caught = false;
  for (const int sig : stopping_signals) {
    struct sigaction before {};
    if (sigaction(sig, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = note_signal;
    sigemptyset(&handler.sa_mask);
    for (const int other : stopping_signals) sigaddset(&handler.sa_mask, other);
    // The file calls go on as if nothing came; a wait for input is woken
    // through the pipe instead.
    handler.sa_flags = SA_RESTART;
    if (sigaction(sig, &handler, nullptr) == 0) caught = true;
  }
  handled = caught;
}

#if defined(__SANITIZE_THREAD__)
#define KAVRIN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVRIN_THREAD_SANITIZER 1
#endif
#endif

bool stop_requested() {
#ifdef KAVRIN_THREAD_SANITIZER
  // ThreadSanitizer runs a handler only once the thread enters one of its
  // interceptors, and the walk's own calls (openat, unlinkat, fstatat) are
  // not among them: a signal could wait there until the run had ended. This
  // call is one, so a handler runs here at the latest, as it would have at
  // once without the sanitizer.
  sigset_t unused;
  pthread_sigmask(SIG_BLOCK, nullptr, &unused);
#endif
  return pending_signal.load(std::memory_order_relaxed) != 0;
}

void end_by_signal() {
  const int sig = pending_signal.load();
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(sig, &plain, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // To this thread, which no longer blocks it: the default action ends the process.
  raise(sig);
  _exit(128 + sig);  // not reached
}

bool wait_for_input(int fd) {
  // Made at the first wait, not at start: a run that never waits for input
  // leaves both handles to the walk's directories.
  int ends[2];
  if (handled && wake_read < 0 && pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read = ends[0];
    wake_write.store(ends[1]);
  }
  for (;;) {
    if (stop_requested()) return false;
    struct pollfd watch[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    const int r = poll(watch, wake_read >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    // Input, an end, or an error: the read that follows tells which.
    if (r < 0 || watch[0].revents != 0) return true;
  }
}
