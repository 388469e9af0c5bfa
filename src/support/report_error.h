// The error report: one 'NAME: reason' line on standard output.
#pragma once

constexpr int highest_error_code = 37;
extern const char* const error_text_table[highest_error_code + 1];

// Prints "NAME: " (when name is given and not empty), then the text for error_code.
void report_error(const char* name);
