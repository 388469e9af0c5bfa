// Inside the platform layer only: the directories a walk is inside, held open
// from find_first to find_close, and the budget of handles they may use.
//
// Every operation on an entry of a held directory is made relative to its
// handle, so the walk can neither leave its tree (even if someone swaps a
// directory for a link meanwhile) nor fail on paths longer than PATH_MAX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/posix/dir_search.h"
#include "platform/posix/target.h"

// The record behind find_record::search.
struct held_dir {
  std::uint64_t serial = 0;  // unique for the run: names this search in an entry_ref
  int fd = -1;          // -1 while closed to spare handles, or once lost
  bool lost = false;    // could not be reopened as the same directory
  dev_t dev = 0;        // identity, to check a reopened handle
  ino_t ino = 0;
  mode_t mode = 0;      // type and permissions as opened
  bool nested = false;  // an entry of the level before it, named there as held_name_in says
  // Others than this user may change its entries: attribute changes then go
  // through a handle on the entry examined, never by name.
  bool pinned = false;
  bool opened_up = false;  // owner write added so that entries could be removed
  // Its key is the walk's own spelling of it (found by that path outside any
  // search, or as an entry of a level whose paths the walk declared), and the
  // walk declared that its entries' paths begin with that key: then only what
  // follows the key is read of them (dos_declare_entry_paths).
  bool key_as_walked = false;
  bool paths_declared = false;
  mode_t original_mode = 0;
  // For a level that is not nested: the keys below it. Apart, as the levels
  // of a deep chain are all nested and each would carry two empty strings.
  struct saved_keys {
    std::string key, folded_key;
  };
  std::unique_ptr<saved_keys> saved;
  std::size_t key_length = 0;  // its DOS path is held_key()[0, key_length)
  dir_contents contents;
  std::size_t next = 0;  // the entry find_next hands out next
  // Where the listing gave no types: entries before this one were typed by
  // work ahead where they could be.
  std::size_t typed_until = 0;
};

// Opens the directory name in dirfd, never through a symbolic link, closing
// outer held handles when the budget or the host's limit requires. Returns
// a held_dir with its handle, identity and contents read, or none with error_code.
// known, if given, is the status of name in dirfd taken just before, in a
// directory nobody else may change: the handle's identity is then that one.
std::unique_ptr<held_dir> held_open(int dirfd, const char* name, const struct stat* known = nullptr);

// A held directory made from a listing read before (by a worker, which did
// nothing to the directory but remove entries): identity and contents as
// given. For a directory that is gone (removed with all its entries) there
// is no handle at all; otherwise name is opened in dirfd, and must still be
// the directory identity names: none (error_code untouched) if it is not.
std::unique_ptr<held_dir> held_adopt(int dirfd, const char* name, const struct stat& identity,
                                     dir_contents&& contents, bool gone);

// d, made by held_adopt, was opened up by a worker from original_mode: it is
// put back as if the walk had opened it up (a directory that is gone needs
// nothing).
void held_note_opened_up(held_dir* d, mode_t original_mode);

// Makes d the innermost held directory. nested says it is an entry of the
// innermost one, named spelled there; otherwise spelled is the DOS path it
// was searched by.
void held_push(std::unique_ptr<held_dir> d, std::string_view spelled, bool nested);

// The name of d, a nested level, in outer, the level just outside it (both
// held): the last part of d's key, which is all that keeps it, so that a
// deep walk does not hold every name twice. For the innermost level a NUL
// follows it.
std::string_view held_name_in(const held_dir* outer, const held_dir* d);

// Ends the searches down to and including d (innermost first), putting back
// the permissions of directories opened up. False if d is not held.
// With kept_fd, d's own handle is not closed but handed over in *kept_fd
// (-1 if it had none), and d's entry in *self: the caller closes it. With
// known_mode, d's type and permissions as they are now if nobody else may
// have changed them since it was opened (only its owner may, and that is
// this user), else 0.
bool held_pop_through(const held_dir* d, int* kept_fd = nullptr, entry_ref* self = nullptr,
                      mode_t* known_mode = nullptr);

held_dir* held_innermost();  // none when no search is open

// The DOS path of the innermost held directory, and the same as a lower-cased
// search pattern spells it.
const std::string& held_key();
const std::string& held_key_folded();

// The open handle of d, or -1 with error_code 2 when d is lost.
int held_handle(held_dir* d);

// Frees one handle for a caller whose open just failed with EMFILE or ENFILE,
// so that it can try again: a spare one first (see held_set_spare_release),
// else that of the outermost held directory that can be reopened later,
// never the one open as keep_fd. False when none can go.
bool held_free_a_handle(int keep_fd);

// Handles kept elsewhere only to save work go first when handles run out:
// release closes one of them other than keep_fd (true), or finds none.
void held_set_spare_release(bool (*release)(int keep_fd));

// How many handles held directories may use at once.
void held_set_budget(std::size_t handles);

// Ends every search, as at exit.
void held_reset();
