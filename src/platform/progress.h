// How far the run has got, shown on a terminal while it works: a line after
// "Please wait..." that counts the entries dealt with and names the current
// operand when there are several. It is erased before any other output and at
// the end, so the screen ends as if it had never been there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Called by the command driver once the run has announced itself: from then
// on, when standard output is a terminal, the progress line is shown.
// Elsewhere (a file, a pipe) nothing at all changes.
void progress_show();

// For the file services: an entry is being dealt with (its status is asked),
// and the spelling of the operand that the next paths belong to.
extern bool progress_on;
void progress_count_entry();
inline void progress_entry() {
  if (progress_on) progress_count_entry();
}
void progress_operand(const char* typed);

// The line shown for this many entries and this operand (none while there is
// only one) on a terminal this many columns wide (0: not known). It never
// reaches the last column, so the terminal does not wrap it, and bytes that a
// terminal would take as control become "?".
std::string progress_text(std::uint64_t entries, const char* operand, std::size_t columns);
