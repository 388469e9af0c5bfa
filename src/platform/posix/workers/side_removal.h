// The threads beside the walk (or beside a worker): a long stretch of files
// in one directory is removed by its owner's thread (the walk's, or the
// worker's in its node) and one beside it, and by more while the owner's
// unlinks mostly wait.
//
// unlinkat takes the directory's lock, but a file's inode is freed after the
// lock is let go, and that half of the work overlaps: on empty files two
// threads in all (more only spin on the lock), on files with data on a disk
// that discards as many as the waits call for (the growth measure). Every
// thread takes the stretch's entries a chunk at a time, in its inode order.
// The threads beside it only unlink: they never open a directory up, never
// report, and leave whatever fails to the owner. Their number is bounded for
// the whole process, whoever started them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "platform/posix/dir_search.h"

#ifdef KAVRIN_EAGER_WORKERS
// Small trees reach every path: two threads at once, entries taken one at a
// time.
constexpr std::size_t side_chunk = 1;
constexpr std::size_t side_threads_at_start = 2;
#else
// Taken a chunk at a time, a thread's unlinks stay close together in inode
// order, and the shared count is touched once per chunk.
constexpr std::size_t side_chunk = 64;
constexpr std::size_t side_threads_at_start = 1;
#endif

// From how many files a stretch is shared, on this host (none on one
// processor: SIZE_MAX).
std::size_t workers_side_removal_from();

// The most threads beside the walk and the workers at once, on this host.
std::size_t workers_side_most();

struct side_removal {
  const dir_contents* contents = nullptr;
  const std::uint32_t* entries = nullptr;  // indexes into contents, count of them
  std::size_t count = 0;
  int dirfd = -1;
  // The first entry no thread has taken yet (they take them side_chunk at a time).
  std::atomic<std::size_t> next{0};
  // Per entry, written by the thread beside the owner that took it, read
  // once joined; the owner's own are never written.
  std::vector<unsigned char> removed;
  std::vector<std::thread> threads;  // started and joined by the owner alone

  side_removal() = default;
  side_removal(const side_removal&) = delete;
  side_removal& operator=(const side_removal&) = delete;
  ~side_removal() {
    for (std::thread& t : threads)
      if (t.joinable()) t.join();  // never left running past the owner's call
  }
};

// Starts the threads beside the owner on the given entries (files of dirfd
// as its listing said); like the walk, they start no removal once a stop is
// asked for (or the workers are told to stop). False, with nothing started,
// if none can be had. The owner changes nothing in contents until
// workers_side_join.
bool workers_side_start(side_removal* s, int dirfd, const dir_contents& contents, const std::uint32_t* entries,
                        std::size_t count);

// The owner's share of the stretch: entries taken a chunk at a time from the
// same count as the threads beside it, own called on each (an index into
// contents) until it fails, which ends the stretch for every thread (none
// takes more); its unlinks measured, and more threads started as they call
// for. False if own failed or a stop came.
bool workers_side_share(side_removal* s, const std::function<bool(std::uint32_t)>& own);

// The owner's next chunk of entries, from..to-1 (indexes into s->entries);
// false once every entry has been taken.
bool workers_side_take(side_removal* s, std::size_t* from, std::size_t* to);

// Starts threads until wanted run beside the owner (within the process's
// bound, workers_side_most()), while entries are left to take; as many as
// can be had.
void workers_side_grow(side_removal* s, std::size_t wanted);

// Waits for them to end; s->removed then says which entries they removed.
void workers_side_join(side_removal* s);
