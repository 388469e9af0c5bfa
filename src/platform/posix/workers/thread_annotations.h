// Clang's thread-safety annotations (empty elsewhere), and the workers' one
// mutex: annotated as a capability, and checked at run time by the functions
// that must be called with it held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex that knows which thread holds it, so that a function called
// without it stops the program at once rather than racing now and then.
class CAPABILITY("mutex") workers_mutex {
 public:
  void lock() ACQUIRE() {
    native_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    native_.unlock();
  }
  // Only this thread ever stores its own id: relaxed loads see it exactly
  // while this thread holds the lock.
  void assert_held() const ASSERT_CAPABILITY(this) {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    std::fputs("kavrin: the workers' lock is not held where it must be\n", stderr);
    std::abort();
  }
  // Waits on cv, the lock let go meanwhile and held again on return.
  void wait(std::condition_variable& cv) REQUIRES(this) {
    assert_held();
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    std::unique_lock<std::mutex> native(native_, std::adopt_lock);
    cv.wait(native);
    native.release();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  // The same for at most the given time: false if it passed unwoken.
  template <class Duration>
  bool wait_for(std::condition_variable& cv, Duration most) REQUIRES(this) {
    assert_held();
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    std::unique_lock<std::mutex> native(native_, std::adopt_lock);
    const bool woken = cv.wait_for(native, most) == std::cv_status::no_timeout;
    native.release();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return woken;
  }

 private:
  std::mutex native_;
  std::atomic<std::thread::id> owner_{};
  static_assert(std::atomic<std::thread::id>::is_always_lock_free, "the owner check must not take a lock itself");
};

// Holds m for its scope; unlock and lock let a host call run without it.
class SCOPED_CAPABILITY workers_lock {
 public:
  explicit workers_lock(workers_mutex& m) ACQUIRE(m) : mutex_(m) { mutex_.lock(); }
  ~workers_lock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  workers_lock(const workers_lock&) = delete;
  workers_lock& operator=(const workers_lock&) = delete;

 private:
  workers_mutex& mutex_;
  bool held_ = true;
};
