// The error report: turns the last failure's error_code into one 'NAME: reason' line.
#include "support/report_error.h"

#include "platform/console.h"
#include "platform/error_code.h"

// Indexed by error code; codes without a text of their own print nothing after
// the name, as the DOS library did.
const char* const error_text_table[highest_error_code + 1] = {
    "Error 0",                        // 0
    "",                               // 1
    "No such file or directory",      // 2
    "",                               // 3
    "",                               // 4
    "",                               // 5
    "",                               // 6
    "Arg list too long",              // 7
    "Exec format error",              // 8
    "Bad file number",                // 9
    "",                               // 10
    "",                               // 11
    "Not enough core",                // 12
    "Permission denied",              // 13
    "",                               // 14
    "",                               // 15
    "",                               // 16
    "File exists",                    // 17
    "Cross-device link",              // 18
    "",                               // 19
    "",                               // 20
    "",                               // 21
    "Invalid argument",               // 22
    "",                               // 23
    "Too many open files",            // 24
    "",                               // 25
    "",                               // 26
    "",                               // 27
    "No space left on device",        // 28
    "",                               // 29
    "",                               // 30
    "",                               // 31
    "",                               // 32
    "Math argument",                  // 33
    "Result too large",               // 34
    "",                               // 35
    "Resource deadlock would occur",  // 36
    "Unknown error",                  // 37
};

// The largest size_t lies past the end of any name, so no byte of it counts as read from a
// directory. A null or empty name passes straight through and is handled below.
void report_error(const char* name) { report_error_path(name, static_cast<std::size_t>(-1)); }

// The reason comes from the global error_code, not from an argument, so call this before another
// operation replaces the code.
void report_error_path(const char* path, std::size_t read_from) {
  // Null is tested before the first byte is read. With no name the separator is dropped too, and
  // the line starts with the reason.
  if (path != nullptr && path[0] != '\0') {
    con_print_path(path, read_from);
    con_printf(": ");
  }
  // Both bounds must hold before the code is used as an index: 37 is the last entry and prints its
  // own text, while 38 or -1 prints the number instead.
  if (error_code > highest_error_code || error_code < 0) {
    con_printf("unknown error %d\n", error_code);
    return;
  }
  // An empty text still ends the line: code 5 for "a" prints "a: " and a newline.
  con_printf("%s\n", error_text_table[error_code]);
}
