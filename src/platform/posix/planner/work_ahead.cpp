// Work ahead of the walk: when the walk removes (or changes) a file of a
// held directory, the files after it up to the next directory in the
// listing's order (on a terminal at most a window of them) get the run's work
// at once, in inode order (a quarter to a third faster in a large directory):
// removed, or their status taken and their attribute change made right after
// it. The walk would do the same to each of them next; nothing it does in
// between depends on them; neither a removal nor a change depends on anything
// but the file itself, and a change made twice (hard links) changes nothing
// more. Only what succeeded is kept: the walk is told "done" when it asks;
// anything that failed is left for the walk to do again, in its place. Names
// the walk cannot spell are never touched. A stretch stops at a directory,
// so nothing done ahead is still pending when the walk goes deeper (where
// outer handles may be closed). Also the owed lines of a stopped run.
#include "platform/posix/planner/work_ahead.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/error_code.h"
#include "platform/interruption.h"
#include "platform/posix/dir_search.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/planner.h"
#include "platform/posix/planner/entry_types.h"
#include "platform/posix/planner/hand_out.h"
#include "platform/posix/workers.h"
#include "platform/progress.h"

namespace {

// How many entries work ahead may cover at once when standard output is a
// terminal. A stopped run still shows every entry done ahead, but on a
// terminal each line shows as it is printed, and what is on the screen must
// be what is gone, give or take this many lines (not a flood of lines after
// Ctrl+C). Elsewhere nothing shows before the output is flushed, a stop
// flushes it only after the lines owed, and the run keeps the whole
// directory's inode order: with a window, removing a directory of 100,000
// files took a sixth to a half more time.
constexpr std::size_t ahead_window = 256;

// In a stretch shared with threads beside the walk, how many of the walk's
// own files go between its looks at the directories it is inside.
constexpr std::size_t held_top_up_every = 256;

std::size_t ahead_limit() {
  static const bool terminal = isatty(1) == 1;
  return terminal ? ahead_window : SIZE_MAX;
}

// The stretch of one held directory that work ahead has looked at: the
// entries from..until-1, and which of them were done. Work ahead stops at a
// directory, so only the innermost search ever has one that matters.
struct worked_stretch {
  std::uint64_t serial = 0;  // the held directory's; 0 for none
  std::size_t from = 0;
  std::size_t until = 0;
  std::vector<bool> done;  // done[k - from]
};

worked_stretch last_stretch;

// The index in d of an entry done ahead and not yet taken, or npos.
std::size_t done_index(held_dir* d, const char* name) {
  const worked_stretch& s = last_stretch;
  if (s.serial != d->serial) return dir_contents::npos;
  const std::size_t i = d->contents.find(name);
  if (i == dir_contents::npos || i < s.from || i >= s.until || !s.done[i - s.from]) return dir_contents::npos;
  return i;
}

// The end of the stretch from entry from: the next directory (or entry of
// unknown type), at most ahead_limit() entries on.
std::size_t stretch_end(const dir_contents& c, std::size_t from) {
  const std::size_t count = c.entries.size();
  const std::size_t limit = from < count && count - from > ahead_limit() ? from + ahead_limit() : count;
  std::size_t end = from;
  while (end < limit && type_known_not_directory(c.entries[end].type)) ++end;
  return end;
}

// Starts a stretch at entry from of d, unless from is in the one looked at
// already: its files in inode order, leaving out names the walk cannot spell
// and what the workers did. Empty when there is nothing to do or no memory
// to plan with.
std::vector<std::uint32_t> start_stretch(held_dir* d, std::size_t from) {
  worked_stretch& s = last_stretch;
  if (d->fd < 0) return {};
  if (s.serial == d->serial && from >= s.from && from < s.until) return {};
  dir_contents& c = d->contents;
  const std::size_t end = stretch_end(c, from);
  if (end <= from) return {};
  s.serial = 0;
  std::vector<std::uint32_t> order;
  try {
    s.done.assign(end - from, false);
    order.reserve(end - from);
    for (std::size_t k = from; k < end; ++k)
      if (!is_unspellable_name(c.name_of(k)) && !hand_out_did(d, k)) order.push_back(static_cast<std::uint32_t>(k));
  } catch (const std::bad_alloc&) {
    return {};  // no room to plan: the walk's own calls do the work
  }
  s.serial = d->serial;
  s.from = from;
  s.until = end;
  std::sort(order.begin(), order.end(),
            [&c](std::uint32_t a, std::uint32_t b) { return c.entries[a].ino < c.entries[b].ino; });
  return order;
}

// An entry the walk will be told is done. A long run of files is the time a
// progress line must not stand still, so it is counted here, not when asked.
void done_ahead(std::size_t k) {
  last_stretch.done[k - last_stretch.from] = true;
  progress_entry();
}

// Every removal or change ahead looks for a stop first: once a signal has
// come, only the call under way finishes, and the walk then names what went.
void remove_ahead(held_dir* d, std::size_t from) {
  const std::vector<std::uint32_t> order = start_stretch(d, from);
  // A long stretch is shared with threads beside the walk, once the first
  // file has gone (the directory opened up, if it had to be). Not on a
  // terminal, whose short stretches keep the screen up with what is gone.
  const bool may_share = ahead_limit() == SIZE_MAX && order.size() >= workers_side_removal_from();
  side_removal side;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (stop_requested()) return;
    const std::uint32_t k = order[i];
    if (remove_opening_up(d, d->fd, d->contents.name_of(k), 0) != 0) continue;
    done_ahead(k);
    if (i == 0 && may_share && workers_side_start(&side, d->fd, d->contents, order.data() + 1, order.size() - 1))
      break;
  }
  if (side.threads.empty()) return;
  // The walk's own share: never cut, as whatever fails is the walk's to do
  // again in its place.
  std::size_t owned = 0;
  workers_side_share(&side, [d, &owned](std::uint32_t k) {
    if (remove_opening_up(d, d->fd, d->contents.name_of(k), 0) == 0) done_ahead(k);
    // Held here a while: the directories around keep the workers busy.
    if (++owned % held_top_up_every == 0) hand_out_while_held();
    return true;
  });
  workers_side_join(&side);
  for (std::size_t j = 0; j < side.count; ++j)
    if (side.removed[j]) done_ahead(order[1 + j]);
}

// One file's change, as the walk would make it. 0, or -1.
int change_one(held_dir* d, const char* entry, unsigned dos_mode, bool through_handle) {
  if (through_handle) return change_mode_pinned(d->fd, entry, dos_mode, false);
  struct stat st;
  if (fstatat(d->fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;  // the walk will see why
  mode_t wanted;
  if (!mode_to_set(st.st_mode, dos_mode, &wanted)) return 0;
  return d->pinned ? change_mode_pinned(d->fd, entry, dos_mode, false) : chmod_no_follow(d->fd, entry, wanted);
}

// Takes each file's status and makes its change at once, as the walk would,
// only earlier. A change depends on nothing but the file's own permissions,
// and making it again changes nothing, so hard links among the files come
// out the same.
void change_ahead(held_dir* d, std::size_t from, file_run run) {
  const unsigned dos_mode = run == file_run::clear_read_only ? 0x80 : 0;
  // Where others may change the directory, a change is decided and made
  // through a handle on the entry; setting read-only, nearly every entry
  // needs one, so the status is taken through it too.
  const bool through_handles = d->pinned && run == file_run::set_read_only;
  for (std::uint32_t k : start_stretch(d, from)) {
    if (stop_requested()) break;
    if (change_one(d, d->contents.name_of(k), dos_mode, through_handles) == 0) done_ahead(k);
  }
}

void work_from(held_dir* d, std::size_t from, file_run run) {
  const int saved = error_code;  // the walk sees the results only when it asks
  if (run == file_run::remove) {
    hand_out_before_typing(d, from);
    type_slice(d, from);
    remove_ahead(d, from);
  } else {
    change_ahead(d, from, run);
  }
  error_code = saved;
}

}  // namespace

bool work_ahead_done(held_dir* d, const char* name, mode_t* mode) {
  const std::size_t i = done_index(d, name);
  if (i == dir_contents::npos) return false;
  *mode = DTTOIF(d->contents.entries[i].type);
  return true;
}

bool work_ahead_take(held_dir* d, const char* name) {
  const std::size_t i = done_index(d, name);
  if (i == dir_contents::npos) return false;
  last_stretch.done[i - last_stretch.from] = false;  // a second request goes to the host
  return true;
}

void work_ahead_reset() { last_stretch = {}; }

void planner_work_from_start(held_dir* d, file_run run) { work_from(d, d->contents.sorted_from, run); }

void planner_work_after(held_dir* d, const char* name, file_run run) {
  const std::size_t i = d->contents.find(name);
  if (i != dir_contents::npos) work_from(d, i + 1, run);
}

void planner_for_each_owed(held_dir* d, const char* name, const std::function<void(const char*)>& each) {
  const worked_stretch& s = last_stretch;
  if (s.serial != d->serial) return;
  const std::size_t i = d->contents.find(name);
  if (i == dir_contents::npos) return;
  for (std::size_t k = std::max(i, s.from); k < s.until; ++k)
    if (s.done[k - s.from]) each(d->contents.name_of(k));
}
