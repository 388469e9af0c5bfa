// Console output in DOS text mode: every newline reaches the device as CR LF.
#pragma once

#include <cstddef>

// Formatted output to standard output. Buffered: a verbose run over a
// million entries must not cost a system call per line. Flushed at exit,
// when the buffer fills, and at each newline when standard output is a terminal.
void con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes path to standard output as kavrin shows a name: from byte
// read_from on (names read from a directory, chosen by whoever could write
// there) every byte below 0x20 and 0x7F becomes '?'; before it (what the
// user typed) only a newline and ESC do.
void con_print_path(const char* path, std::size_t read_from);

// Formatted output to standard error, written at once.
void con_eprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Unbuffered write of raw bytes to a handle (1 or 2), newlines made CR LF.
void con_write(int handle, const void* bytes, std::size_t count);

// Sends whatever standard output still holds.
void con_flush();

// Shows text on the terminal's current line until the next output, which
// erases it first (as does con_finish): the progress line. Drawn only at the
// start of a line, never over a line that is being written.
void con_status_line(const char* text, std::size_t count);

// At the end of the run: sends what standard output still holds and erases
// the progress line. If standard output could not be written (a full disk, a
// closed pipe), says so once on standard error ("kavrin: " and the host's
// reason) and returns 1; otherwise returns status.
int con_finish(int status);
