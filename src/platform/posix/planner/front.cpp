// The front's calls that no one part of the planner answers alone: whether
// an entry was done ahead (the stretch's record first, then the workers'),
// whether the walk's spelling of its paths is taken, and a fresh start of
// every part.
#include "platform/posix/planner.h"

#include "platform/posix/planner/hand_out.h"
#include "platform/posix/planner/name_index.h"
#include "platform/posix/planner/work_ahead.h"

bool planner_done_ahead(held_dir* d, const char* name, mode_t* mode) {
  return work_ahead_done(d, name, mode) || hand_out_done(d, name, mode);
}

bool planner_take_done(held_dir* d, const char* name) { return work_ahead_take(d, name) || hand_out_take(d, name); }

bool planner_takes_declared_paths() { return true; }

void planner_reset() {
  hand_out_reset();
  planner_forget();
  work_ahead_reset();
  name_index_reset();
}
