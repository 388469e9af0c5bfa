// The tree walk: applies the run's operation to a path, and to a directory's
// entries depth first before the directory itself.
#include "tree/walk.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/files.h"
#include "support/report_error.h"
#include "tree/listing.h"

run_settings_type run_settings;

// Room kept in a child path for the name: the longest most host file systems allow.
constexpr std::size_t name_room = 255;

static bool is_dot_or_dot_dot(const char* name);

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
  dir_listing* listing = dir_open(path);
  if (listing == nullptr) {
    report_unless_silent(path);
    return;
  }

  // On the heap, so a deep tree costs little stack per level; sized once,
  // since letting it double would leave half of every level's buffer idle.
  // The backslash is added even after a root's own ('C:\\NAME').
  std::string child;
  child.reserve(std::strlen(path) + 1 + name_room);
  child = path;
  child += '\\';
  const std::string::size_type prefix = child.size();
  while (dir_entry* entry = dir_read(listing)) {
    if (is_dot_or_dot_dot(entry->name)) continue;
    child.replace(prefix, std::string::npos, entry->name);
    visit_path(child.c_str());
  }
  dir_close(listing);

  verbose_line(path);
  dos_chmod(path, run_settings.mode);
  if (run_settings.operation == op_remove && dos_rmdir(path) != 0) report_unless_silent(path);
}

void verbose_line(const char* path) {
  if (run_settings.verbose) con_printf("%s\n", path);
}

void report_unless_silent(const char* path) {
  if (!run_settings.silent) report_error(path);
}

static bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}
