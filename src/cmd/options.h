// The option scanner, in the manner of the classic getopt.
#pragma once

#include <cstddef>

extern int opt_index;           // next argument to examine; starts at 1
extern int opt_report;          // diagnostics are written while non-zero
extern signed char opt_letter;  // the letter last examined, valid or not
extern char* opt_arg;           // argument of the last option that takes one
extern std::size_t opt_char_pos;  // next letter inside argv[opt_index]; 1 = new argument

// The next option letter from spec, '?' for an unknown letter or a missing
// argument (after a diagnostic on handle 2), or -1 when the options end.
int scan_option(int argc, char* const argv[], const char* spec);
