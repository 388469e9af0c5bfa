// The walk's calls into the workers (see workers.h): each takes the one
// lock, and waits only on the node it names.
#include "platform/posix/workers.h"

#include "platform/interruption.h"
#include "platform/posix/workers/worker_pool.h"
#include "platform/posix/workers/worker_threads.h"

void workers_queue(const std::vector<work_node*>& nodes) {
  if (nodes.empty()) return;
  workers_lock l(the_pool.lock);
  the_pool.quitting = false;
  pool_start_workers();
  for (work_node* n : nodes) {
    if (the_pool.threads.empty()) {
      n->state = node_state::taken;
      node_finish(n);
    } else {
      the_pool.queue.insert(n);
    }
  }
  pool_wake_workers();
}

std::size_t workers_count_final(const work_node* parent) {
  workers_lock l(the_pool.lock);
  std::size_t count = 0;
  for (const auto& kid : parent->children)
    if (kid && !kid->walk_done && kid->final) ++count;
  return count;
}

node_state workers_claim(work_node* n, void (*meanwhile)()) {
  workers_lock l(the_pool.lock);
  if (n->state == node_state::queued) node_take_back(n);
  while (n->state == node_state::running) {
    if (!meanwhile) {
      pool_walk_waits(n);
    } else if (!pool_walk_waits_a_while(n)) {
      l.unlock();
      meanwhile();
      l.lock();
    }
  }
  return n->state;
}

bool workers_enter(work_node* n) {
  workers_lock l(the_pool.lock);
  while (n->removing) pool_walk_waits(n);
  if (!n->removed) n->walk_holds = true;
  return n->removed;
}

bool workers_take_opened_up(work_node* n, mode_t* original_mode) {
  workers_lock l(the_pool.lock);
  return node_take_opened_up(n, original_mode);
}

void workers_wait_final(work_node* n) {
  workers_lock l(the_pool.lock);
  if (n->state == node_state::queued) node_take_back(n);
  // Nodes a worker makes below it meanwhile are taken back as they come: a
  // queued node may wait for room that only the walk can make.
  for (;;) {
    if (n->state == node_state::settled) node_take_back_below(n);
    if (n->final) return;
    pool_walk_waits(n);
  }
}

void workers_contents_taken(work_node* n) {
  workers_lock l(the_pool.lock);
  node_contents_taken(n);
  pool_wake_workers();
}

void workers_release(work_node* n) {
  workers_lock l(the_pool.lock);
  node_release(n);
  pool_wake_workers();
}

void workers_make_more(work_node* n, const dir_contents& c, std::size_t at) {
  workers_lock l(the_pool.lock);
  if (n->state != node_state::settled || n->final) return;
  node_make_children(n, c, at == dir_contents::npos ? at : at + 1);  // short of memory: the walk comes to the rest
  if (!node_waiting_for_more(n) && n->unfinished_children == 0) node_finish(n);
}

bool workers_may_take_more() {
  if (stop_requested() || handle_share_free() <= 1) return false;
  workers_lock l(the_pool.lock);
  return the_pool.queue.size() < 4 * max_outstanding;
}

void workers_stop() {
  std::vector<std::thread> ending;
  {
    workers_lock l(the_pool.lock);
    the_pool.quitting = true;
    while (!the_pool.queue.empty()) node_take_back(*the_pool.queue.begin());
    the_pool.work_ready.notify_all();
    ending.swap(the_pool.threads);  // none is added once quitting is set
  }
  for (std::thread& t : ending) t.join();
  workers_lock l(the_pool.lock);
  the_pool.quitting = false;
}
