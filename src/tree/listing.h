// Directory listings: a whole directory read into memory, handed out name by name.
#pragma once

#include <cstdint>
#include <string>

struct dir_entry {
  std::uint16_t number;  // always 0
  const char* name;      // valid until the listing is closed
};

struct dir_listing;

// Reads the directory; none on failure, with the reason in error_code
// (12 when memory ran out).
dir_listing* dir_open(const char* path);

// The same for a path whose normalize_pattern form the caller keeps beside it
// (normalized: the path rewritten, as long as the path): the same calls and the
// same search pattern, but built by appending to normalized, which is restored
// before the return, so a deep walk does not rewrite its whole path per level.
dir_listing* dir_open_normalized(const char* path, std::string& normalized);

// Next name, or none at the end. One dir_entry is shared by every listing
// and overwritten by each read; keep the name pointer, not the record.
dir_entry* dir_read(dir_listing* listing);

void dir_close(dir_listing* listing);
void dir_rewind(dir_listing* listing);
long dir_tell(dir_listing* listing);
void dir_seek(dir_listing* listing, long position);

// In place: "/" becomes "\", A-Z become a-z, every other byte stays.
void normalize_pattern(char* text);
