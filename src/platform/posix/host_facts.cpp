// What kavrin asks the host once: its effective user, the root's identity,
// the open-file limit.
#include "platform/posix/host_facts.h"

#include <sys/resource.h>
#include <unistd.h>

namespace {

struct identity {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Nothing here is locked: the first call for a fact writes it, and later calls only read until a
// reset.
struct {
  bool uid_known = false;
  uid_t uid = 0;
  identity root;
  bool limit_known = false;
  std::size_t limit = 0;
} facts;

}  // namespace

uid_t effective_uid() {
  if (!facts.uid_known) {
    facts.uid = geteuid();
    facts.uid_known = true;
  }
  return facts.uid;
}

bool is_host_root(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (!facts.root.known) {
    struct stat root;
    // A failed lookup is not remembered: the answer is no for now, and the next directory asked
    // about tries again.
    if (stat("/", &root) != 0) return false;
    facts.root = {true, root.st_dev, root.st_ino};
  }
  return st.st_dev == facts.root.dev && st.st_ino == facts.root.ino;
}

void host_root_stand_in(const struct stat& st) { facts.root = {true, st.st_dev, st.st_ino}; }

std::size_t open_file_limit() {
  if (facts.limit_known) return facts.limit;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // If the raise is refused, the old soft limit is what gets reported: with soft 1024 and hard
    // 4096, the result is 4096 on success and 1024 otherwise.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  }
  facts.limit = limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::size_t>(limit.rlim_cur);
  facts.limit_known = true;
  return facts.limit;
}

void host_facts_look_up() {
  effective_uid();
  struct stat root;
  if (!facts.root.known && stat("/", &root) == 0) facts.root = {true, root.st_dev, root.st_ino};
}

// The process keeps its raised limit; only the remembered number goes.
void host_facts_forget() { facts = {}; }
