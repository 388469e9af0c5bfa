// DOS file services on the host: status, attributes, delete, directory search.
//
// Paths are DOS paths: "\" or "/" separators, no case distinction, no drive
// letters or wildcards on this host (both fail with code 2). A POSIX host's root
// directory, however reached, is refused by every service with code 13. Each
// failing operation returns -1 and leaves its reason in error_code.
#pragma once

#include <cstddef>
#include <cstdint>

struct file_status {
  // DOS mode word: only the file type in the high byte is meaningful
  // ((mode >> 8) & 0xF0 is 0x40 for a directory).
  std::uint16_t mode;
};

constexpr bool status_is_directory(const file_status& status) {
  return ((status.mode >> 8) & 0xF0) == 0x40;
}

// What the run is going to do, told once by the command driver after the
// options and before the first path: clear or set the read-only attribute
// of everything, or remove it. The services never guess it from the calls
// they see.
//
// Under file_run::remove, dos_chmod changes nothing at once: the change is
// held for the call that comes next. If that call is dos_unlink or
// dos_rmdir of the same path and the removal fails, the change is made
// inside that call, before it returns (a file's permissions belong to the
// file, not to the name, so a deleted name's other hard links keep their
// mode). Any other call in between, a removal that succeeds, or
// files_finish, lets it go unmade. (The Windows host makes the change at
// once: there a read-only file cannot be deleted, so the removal needs it.)
//
// The walk's order, on which the services may rely inside a search: every
// entry a search handed out is worked on, in the order the search gave it,
// each with dos_stat first and then its change (and, removing, its
// removal), with no other call on another entry of that directory in
// between; a directory's entries before the directory itself. So the
// services may do the run's work on the files that follow, up to the next
// directory, at once: right after the walk's removal (removing) or change
// (otherwise) of an entry of the innermost search, and when a search of an
// entry of the innermost search has handed out its last entry (a long run of
// files may be shared with another thread, which is done with it before the
// service returns). The walk's own calls on those files then report what
// doing each of them then would have: dos_stat finds the file, of the type
// the search saw, and its change and removal succeed. dos_stat itself never
// changes anything.
//
// What a call learns is for the next call only: dos_stat of a path may
// answer the call that follows it on the same path with nothing changed in
// between (the walk changes nothing there); any other call in between, or
// one that fails, makes the services look again.
//
// each_entry_named says the walk prints each entry as it comes to it (-v):
// then a run that is asked to stop shows every removal or change made, each
// once, in the walk's order, those made ahead of the walk included (the
// services write their lines as the walk would have). Otherwise no line is
// owed for a removal that succeeds, and a removing run may remove whole
// directories ahead of the walk, on other threads: the walk's calls on them
// then report what the plain calls would.
enum class file_run { clear_read_only, set_read_only, remove };
void dos_declare_run(file_run run, bool each_entry_named = false);

// How the walk spells its paths inside the search it has just started (the
// innermost one), told right after that search's find_first: the first
// path_length bytes of every path it then hands over are those of the path
// the directory was found by (the dos_stat just before its find_first),
// followed by "\" and the name of one of its entries as the search gave it;
// the search patterns it makes there begin with the same bytes as
// normalize_pattern rewrites them; and once the search has ended, the
// directory's own path is spelled as an entry of the search outside it. The
// services may then take those bytes for that directory without reading them,
// so that a call deep down costs the entry's name, not the whole path. The
// declaration ends with its search. (The reference build, and the Windows
// host, read every path whole.)
void dos_declare_entry_paths(std::size_t path_length);

// The spelling the user gave for the next path handed to the services, before
// the driver rewrites it (upper case, "\" for "/"). A path that is its
// rewritten form (the same bytes but for ASCII case and "/" against "\", in
// the same places) is looked up by this spelling, component by component,
// exactly first, then without regard to case. On a POSIX host,
// whose tools list names that hold "\", the spelling is a host path ("\" a
// byte of a name) when it names an entry exactly or holds a "/", and a DOS
// path otherwise.
// The driver gives every path it visits: an operand as typed, a names-file
// word as written.
void dos_typed_spelling(const char* typed);

// Status of a path; a symbolic link is reported as a link, never followed.
int dos_stat(const char* path, file_status* status);

// Mode bit 0x80 set clears the read-only attribute (adds owner write); clear
// sets it (removes every write permission). Does nothing to a symbolic link.
// In a removing run, only held for the removal that follows (see above).
int dos_chmod(const char* path, unsigned mode);

// Deletes a file, device, fifo, socket or symbolic link (never its target).
int dos_unlink(const char* path);

// Removes an empty directory.
int dos_rmdir(const char* path);

// Directory search in the manner of DOS find first / find next.
constexpr unsigned find_attributes = 0x17;  // read-only, hidden, system, subdirectory
constexpr int find_no_more = 18;            // DOS "no more files": not a failure

struct held_dir;

struct find_record {
  const char* name = nullptr;  // the entry found; valid until the next call on this record
  held_dir* search = nullptr;
};

// Starts a search of the directory named by pattern ("DIR\*.*", "DIR\*",
// "*.*" or "*"; any other fails with code 2). Returns 0 with the first entry
// in the record, find_no_more when the directory has no entries, or -1 with
// error_code when the directory cannot be read. Entries come "." and ".."
// first, then in bytewise order of their host names.
// The listing lower-cases its pattern: a DIR that is, without regard to ASCII
// case and separator, the path dos_stat last found to be a directory means
// that very directory, looked up as dos_stat looked it up: as an entry of
// the innermost search if dos_stat found it as one of that search, by its
// path (and typed spelling) if it was found while no search was open. Any
// other DIR is looked up as a path.
// A record that find_first filled must be released with find_close.
int find_first(const char* pattern, unsigned attributes, find_record* record);

// Next entry: 0, or find_no_more at the end (leaving error_code 2).
int find_next(find_record* record);

// Ends a search. The host keeps the directory open until then, so that the
// entries found can be worked on safely; searches are closed in the reverse
// order of their find_first.
void find_close(find_record* record);
