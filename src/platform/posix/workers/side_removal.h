// The one thread beside the walk: a long stretch of files in one directory
// is removed by two threads, the walk's own and this one.
//
// unlinkat takes the directory's lock, but a file's inode is freed after the
// lock is let go, and that half of the work overlaps. The thread beside it
// only unlinks: it never opens a directory up, never reports, and leaves
// whatever fails to the walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/posix/dir_search.h"

// From how many files a stretch is shared, on this host (none on one
// processor: SIZE_MAX).
std::size_t workers_side_removal_from();

struct side_removal {
  const dir_contents* contents = nullptr;
  const std::uint32_t* entries = nullptr;  // indexes into contents, count of them
  std::size_t count = 0;
  int dirfd = -1;
  std::vector<unsigned char> removed;  // per entry, written by the thread, read once joined
  std::thread thread;

  side_removal() = default;
  side_removal(const side_removal&) = delete;
  side_removal& operator=(const side_removal&) = delete;
  ~side_removal() {
    if (thread.joinable()) thread.join();  // never left running past the walk's call
  }
};

// Starts the thread beside the walk on the given entries (files of dirfd as
// its listing said); like the walk, it starts no removal once a stop is asked
// for. False, with nothing started, if none can be had. The walk changes
// nothing in contents until workers_side_join.
bool workers_side_start(side_removal* s, int dirfd, const dir_contents& contents, const std::uint32_t* entries,
                        std::size_t count);

// Waits for it to end; s->removed then says which entries went.
void workers_side_join(side_removal* s);
