// Inside the platform layer only: every way in which the file services' host
// calls differ from the walk's plain order (made at once, in order, from no
// cache) lives behind these calls. The reference build links the plain
// planner instead (plain_planner.cpp), whose every answer is "nothing known,
// nothing done": that build is what the fast one is compared with.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/files.h"
#include "platform/posix/held_dirs.h"
#include "platform/posix/target.h"

// ------------------------------------------------------ work ahead of the walk
//
// A stretch of d's listing, from one entry up to the next directory (or entry
// of unknown type), gets the run's work at once, in inode order: removed, or
// its attribute change made. Only what succeeded is remembered, until the
// walk comes to it. error_code is left as it was. Started at two points only:
// once the search of an entry of the innermost one has handed out its last
// entry (the stretch from its first entry), and right after the walk's own
// removal or change of an entry (the stretch after it, unless that entry is
// followed by one of a stretch already worked on).
// Once a stop is asked for, nothing more is removed or changed: a stretch
// under way ends after the call it is in (planner_for_each_owed then names
// what it did).
void planner_work_from_start(held_dir* d, file_run run);
void planner_work_after(held_dir* d, const char* name, file_run run);

// Whether name of d was worked on ahead: true with its type (as the listing
// gave it) in *mode. Asks nothing of the host and changes nothing (but waits
// for a directory that a worker is on).
bool planner_done_ahead(held_dir* d, const char* name, mode_t* mode);

// The same, for the walk's removal or change of name, which is then done:
// true once, after which the walk's own call goes to the host again.
bool planner_take_done(held_dir* d, const char* name);

// The entries of d from name on that were done ahead and that the walk has
// yet to come to, in the walk's order: a stopped run that names each entry
// still names these, which are gone, and none of those still there.
void planner_for_each_owed(held_dir* d, const char* name, const std::function<void(const char*)>& each);

// ------------------------------------------- directories removed ahead of it
//
// In a removing run where no entry's removal is named as it happens, the
// subdirectories of a directory the walk lists may be handed to worker
// threads, which remove whole directories ahead of the walk. The walk's calls
// on what they did are answered from their record (planner_done_ahead,
// planner_take_done), so that each answer is what the plain call would give
// then; a directory they are still on is waited for.

// d was just made the innermost held directory, an entry of outer if that is
// given. Its subdirectories may be handed out if hand_out says the run allows it.
void planner_search_opened(held_dir* d, held_dir* outer, bool hand_out);

// d's search ends (with any inside it): nothing of the workers stays on it.
void planner_search_closing(const held_dir* d);

// The search of the entry name of top, if workers listed it: a held directory
// made from their listing (without a handle if they removed it), or none (the
// search is then made as ever).
std::unique_ptr<held_dir> planner_open_listed(held_dir* top, const char* name);

// Whether d was removed by the workers: it has no handle, and every entry
// the walk asks about is answered from their record.
bool planner_level_gone(const held_dir* d);

// The handles kept for the workers out of the host's limit.
std::size_t planner_handle_share(std::size_t limit);

// Stops the workers and lets go of everything they did not hand over.
void planner_finish();

// ----------------------------------------------- what one call tells the next
//
// The planner remembers at most one thing for the service call that follows:
// the status just taken of an entry (with the handle it was taken through,
// if any), or the handle of a directory whose search just ended. Each service
// drops it on its way out (planner_forget) unless it has just learned it.

// The status dos_stat just took of an entry. Outside a walk the lookup is
// kept too: planner_recall_lookup answers for the path before any lookup.
void planner_note_status(const entry_ref& ref, const target& t);
bool planner_recall_status(const entry_ref& ref, target* t);
bool planner_recall_lookup(const char* path, target* t);

// The status of an entry of a directory others may change, taken through an
// O_PATH handle on the entry and kept with the status for the change that
// follows (no second lookup). planner_pin_entry fills t->status that way, or
// does nothing (0); -1 with error_code if the entry cannot be opened.
// planner_pinned_entry gives the handle for ref, or -1.
int planner_pin_entry(const entry_ref& ref, target* t);
int planner_pinned_entry(const entry_ref& ref);

// The handle of a directory whose search just ended, for the attribute change
// the walk makes of that directory next. planner_keep_directory takes fd
// (true) or leaves it to the caller; planner_kept_directory gives it for that
// directory, or -1. known_mode is the directory's type and permissions if
// they are known as they are now, else 0: the change is then decided from it.
bool planner_keep_directory(int fd, const entry_ref& dir, mode_t known_mode);
int planner_kept_directory(const entry_ref& dir, mode_t* known_mode);

// Drops whatever is remembered for the next call, closing its handles.
void planner_forget();

// Closes one handle the planner holds only to save work, never keep_fd, when
// handles run out. True if one was closed.
bool planner_release_spare_handle(int keep_fd);

// ------------------------------------------------- the walk's own spelling

// Whether the services take the walk's declaration of how it spells its
// paths (dos_declare_entry_paths) and read only what is new in each. The
// plain planner says no: the reference build reads every path whole.
bool planner_takes_declared_paths();

// ------------------------------------------------------------ case-blind names

// The first name in bytewise order of the directory dirfd that equals
// component without regard to ASCII case. 0, or -1 with error_code.
int planner_first_name_ignoring_case(int dirfd, std::string_view component, std::string* out);

// kavrin's own removal of a looked-up (not walked) entry: before and after.
void planner_before_removal(const target& t);
void planner_after_removal();

void planner_reset();
