// The tree walk: applies the run's operation to a path and everything below it.
#pragma once

#include <cstdint>

enum : std::uint16_t { op_none = 0, op_remove = 1, op_set_mode = 2 };

struct run_settings_type {
  std::uint16_t verbose = 0;
  std::uint16_t silent = 0;
  std::uint16_t operation = op_none;
  std::uint16_t mode = 0x180;  // only bit 0x80 (owner write) has an effect
};

// Written by the command driver before the first visit, read by the walk.
extern run_settings_type run_settings;

// Operates on one path: a directory's entries first, depth first, then the
// directory itself. Failures are reported (unless silent) and never stop the walk.
void visit_path(const char* path);

// Operates on a path that visit_path found to be a directory.
void walk_directory(const char* path);

// Prints the path and a newline when verbose.
void verbose_line(const char* path);

// Reports the last failure for path unless silent.
void report_unless_silent(const char* path);
