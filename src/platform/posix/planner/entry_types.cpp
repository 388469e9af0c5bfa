// The types of entries a listing gave none, taken from their status.
#include "platform/posix/planner/entry_types.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/interruption.h"
#include "platform/posix/dir_search.h"
#include "platform/search_core.h"

// Where the listing gave no types, a removing walk's work ahead types the
// entries from their status (never through a link), as a listing with types
// would have them: files are then removed ahead, and only directories are
// handed out (a worker handed a file finds out only at the cost of a lookup
// and a hand-over, and spent more processor time on those than on the tree's
// directories). A slice at a time from the entry the walk comes to: the
// status just taken keeps a remote file system's lookup of the name fresh for
// the removal that follows. An entry whose status fails stays unknown, the
// walk's own, as do names the walk cannot spell.
void type_slice(held_dir* d, std::size_t from) {
  if (d->fd < 0 || from + typed_slice / 2 < d->typed_until) return;
  dir_contents& c = d->contents;
  const std::size_t end = std::min(c.entries.size(), from + typed_slice);
  std::size_t i = std::max(from, d->typed_until);
  for (; i < end && !stop_requested(); ++i) {
    search_entry& e = c.entries[i];
    if (e.type != DT_UNKNOWN || is_unspellable_name(c.name_of(i))) continue;
    struct stat st;
    if (fstatat(d->fd, c.name_of(i), &st, AT_SYMLINK_NOFOLLOW) == 0) e.type = IFTODT(st.st_mode);
  }
  d->typed_until = std::max(d->typed_until, i);
}
