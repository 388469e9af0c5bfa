// The tree walk: applies the run's operation to a path, and to a directory's
// entries depth first before the directory itself.
#include "tree/walk.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/console.h"
#include "platform/error_code.h"
#include "platform/files.h"
#include "support/report_error.h"
#include "tree/listing.h"

run_settings_type run_settings;

constexpr int not_enough_core = 12;

// The path of the entry being visited, shared by all levels of a walk, and
// beside it a prefix of the same path as normalize_pattern rewrites it: a
// level adds only its own name to it, when it opens its listing, so opening
// a listing deep down costs the name, not the whole path, and a file costs
// no rewrite at all.
static std::string walk_path;
static std::string walk_pattern;

// How much of walk_path the driver handed over (an operand, a names-file
// word): the user's own typing. What follows was read from directories.
static std::string::size_type typed_length = 0;

static bool is_dot_or_dot_dot(const char* name);
static bool copy_path(const char* path);
static bool append_entry(std::string::size_type own_length, const char* name);
static void cut_path(std::string::size_type own_length);
static void bring_pattern_up();
static std::size_t read_part_start(const char* path);

void visit_path(const char* path) {
  file_status status;
  if (dos_stat(path, &status) != 0) {
    report_unless_silent(path);
    return;
  }
  if (status_is_directory(status)) {
    walk_directory(path);
    return;
  }
  verbose_line(path);
  // A failed attribute change shows up, if it matters, as a failed delete.
  dos_chmod(path, run_settings.mode);
  if (run_settings.operation == op_remove && dos_unlink(path) != 0) report_unless_silent(path);
}

void walk_directory(const char* path) {
  dir_listing* listing = nullptr;
  if (path == walk_path.c_str()) {
    bring_pattern_up();
    listing = dir_open_normalized(path, walk_pattern);
  } else {
    listing = dir_open(path);
  }
  if (listing == nullptr) {
    report_unless_silent(path);
    return;
  }

  // One path buffer serves every level: each level appends its entry names
  // to its own directory's path and cuts back to it afterwards, so memory
  // grows with the depth of the tree, not with its square. A level called
  // from the walk finds its path already there; an operand is copied in.
  // The backslash is added even after a root's own ('C:\\NAME').
  if (path != walk_path.c_str() && !copy_path(path)) {
    dir_close(listing);
    report_unless_silent(path);
    return;
  }
  const std::string::size_type own_length = walk_path.size();
  // Every path handed over from here to dir_close is this one, "\" and a
  // name the listing gave, and so is the directory's own path afterwards in
  // its parent: the services need not read this part again.
  dos_declare_entry_paths(own_length);
  while (dir_entry* entry = dir_read(listing)) {
    if (is_dot_or_dot_dot(entry->name)) continue;
    if (!append_entry(own_length, entry->name)) {
      // No memory for this entry's path: it is reported (as its directory,
      // the longest path there is room for) and skipped.
      cut_path(own_length);
      report_unless_silent(walk_path.c_str());
      continue;
    }
    visit_path(walk_path.c_str());
  }
  dir_close(listing);

  // The levels below may have moved the buffer: path is read from it again.
  cut_path(own_length);
  const char* self = walk_path.c_str();
  verbose_line(self);
  dos_chmod(self, run_settings.mode);
  if (run_settings.operation == op_remove && dos_rmdir(self) != 0) report_unless_silent(self);
}

void verbose_line(const char* path) {
  if (!run_settings.verbose) return;
  con_print_path(path, read_part_start(path));
  con_printf("\n");
}

void report_unless_silent(const char* path) {
  if (!run_settings.silent) report_error_path(path, read_part_start(path));
}

// Where the names read from directories begin in a path about to be shown:
// after the operand in the walk's own buffer; nowhere in any other path,
// which is the one the driver handed over.
static std::size_t read_part_start(const char* path) {
  return path == walk_path.c_str() ? typed_length : std::strlen(path);
}

static bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The buffer's growth is the walk's only allocation: its failure is code 12
// for the path concerned, and the walk goes on.
static bool copy_path(const char* path) {
  try {
    walk_path.assign(path);
    walk_pattern.assign(path);
  } catch (const std::bad_alloc&) {
    // Neither is left half made: a later level must never take them for a pair.
    walk_path.clear();
    walk_pattern.clear();
    typed_length = 0;
    error_code = not_enough_core;
    return false;
  }
  typed_length = walk_path.size();
  normalize_pattern(walk_pattern.data());
  return true;
}

static bool append_entry(std::string::size_type own_length, const char* name) {
  try {
    walk_path.resize(own_length);
    walk_path += '\\';
    walk_path += name;
    // The pattern gets the name only if the entry is a directory, but the
    // room for it is taken now: bringing it up later cannot fail.
    walk_pattern.resize(std::min(walk_pattern.size(), own_length));
    walk_pattern.reserve(walk_path.size());
  } catch (const std::bad_alloc&) {
    cut_path(own_length);
    error_code = not_enough_core;
    return false;
  }
  return true;
}

// Back to a directory's own path; the pattern no longer than that.
static void cut_path(std::string::size_type own_length) {
  walk_path.resize(own_length);
  walk_pattern.resize(std::min(walk_pattern.size(), own_length));
}

// The pattern made the rewrite of the whole path: what the path has past the
// pattern's end is appended and rewritten. append_entry reserved the room.
static void bring_pattern_up() {
  const std::string::size_type have = walk_pattern.size();
  walk_pattern.append(walk_path, have, std::string::npos);
  normalize_pattern(walk_pattern.data() + have);
}
