// The error report: one 'NAME: reason' line on standard output.
#pragma once

constexpr int highest_error_code = 37;
extern const char* const error_text_table[highest_error_code + 1];

#include <cstddef>

// Prints "NAME: " (when name is given and not empty), then the text for
// error_code. The name is what the user typed (an operand, a names file).
void report_error(const char* name);

// The same for a path whose bytes from read_from on were read from a
// directory: those are shown as con_print_path shows them.
void report_error_path(const char* path, std::size_t read_from);
