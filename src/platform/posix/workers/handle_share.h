// The workers' share of the process's handles: directory handles shared by
// the nodes listed in them, and the count of those held against the share.
#pragma once

#include <cstddef>
#include <memory>

// A directory handle shared by the nodes listed in it; closed with the last.
struct shared_handle {
  int fd = -1;
  explicit shared_handle(int f) : fd(f) {}
  ~shared_handle();
  shared_handle(const shared_handle&) = delete;
  shared_handle& operator=(const shared_handle&) = delete;
};

// A dup of a directory handle of the walk's, counted in the workers' share
// of handles: none when the share is used up or the host refuses.
std::shared_ptr<shared_handle> workers_share_handle(int fd);

// How many handles the workers may hold at once, out of the host's limit.
// The held directories' budget leaves them out.
std::size_t workers_handle_share(std::size_t limit);

// A place for one more handle in the share, if there is one (from any thread).
bool handle_share_take();

// Gives back a place taken; its handle is closed.
void handle_share_give_back();

// How many more handles the share would allow now.
std::size_t handle_share_free();
