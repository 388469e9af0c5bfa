// The workers' threads: started once work is queued, each with every
// stopping signal blocked, so that a handler only ever runs beside the walk,
// and all gone once the workers stop.
#include "platform/posix/workers/worker_threads.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "pool_scratch.h"

namespace {

// The threads of this process other than the calling one, by id.
std::vector<long> other_threads() {
  std::vector<long> ids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return ids;
  const long self = syscall(SYS_gettid);
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.' && std::stol(e->d_name) != self) ids.push_back(std::stol(e->d_name));
  closedir(dir);
  return ids;
}

// The threads of other_threads() now that were not in before.
std::vector<long> threads_since(const std::vector<long>& before) {
  std::vector<long> fresh;
  for (const long id : other_threads())
    if (std::find(before.begin(), before.end(), id) == before.end()) fresh.push_back(id);
  return fresh;
}

// threads_since(before) once the threads joined have left the kernel's
// list: a join returns as the thread ends, and its entry goes a little
// later. What is left after ten seconds has not ended.
std::vector<long> threads_gone_since(const std::vector<long>& before) {
  std::vector<long> left = threads_since(before);
  for (int i = 0; i < 1000 && !left.empty(); ++i) {
    usleep(10000);
    left = threads_since(before);
  }
  return left;
}

// The signals thread id has blocked, from the kernel's own record.
unsigned long long blocked_signals(long id) {
  std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

class WorkerThreadsTest : public PoolScratchTest {};

TEST_F(WorkerThreadsTest, EveryWorkerBlocksTheStoppingSignalsAndAllEndWithTheStop) {
  // Threads there before the workers (a sanitizer's own, say) are not theirs.
  const std::vector<long> before = other_threads();
  make_dir("a");
  make_file("a/x");
  work_node* n = node_of("a");
  workers_queue({n});
  // Read under the lock: a worker that finds its calls waiting starts
  // another under it.
  std::vector<long> workers;
  {
    workers_lock l(the_pool.lock);
    workers = threads_since(before);
    EXPECT_EQ(workers.size(), the_pool.threads.size());
  }
  ASSERT_FALSE(workers.empty());
  for (const long id : workers) {
    const unsigned long long mask = blocked_signals(id);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
      EXPECT_TRUE(mask & (1ULL << (sig - 1))) << "thread " << id << " lets signal " << sig << " in";
  }
  wait_untaken(n);
  workers_release(n);
  workers_stop();
  EXPECT_TRUE(threads_gone_since(before).empty());
}

}  // namespace
