// Inside the planner only: the rule that decides whether a reading of a
// directory may answer later case-blind lookups, whether one does, and a
// fresh start of the index (planner_reset).
#pragma once

#include <ctime>
#include <sys/types.h>

// A directory's identity and change times, as one reading saw them.
struct dir_stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime {}, mtime {};
  bool operator==(const dir_stamp& o) const;
};

// Whole seconds by which a directory's times must be older than a reading of
// it, on the file system of this type (statfs's f_type).
long time_granularity_of(long file_system_type);

// Whether a reading that began at read_at, of a directory stamped before as
// it began and after as it ended, stands for later lookups: nothing changed
// while it was read, and both times are older than read_at by more than
// granularity seconds (a change in the same second would leave them so).
bool reading_stands(const dir_stamp& before, const dir_stamp& after, const struct timespec& read_at,
                    long granularity);

// Whether a reading of the directory dirfd is kept that answers its next lookup.
bool name_index_stands(int dirfd);

// Forgets every reading.
void name_index_reset();
