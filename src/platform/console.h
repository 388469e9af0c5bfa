// Console output in DOS text mode: every newline reaches the device as CR LF.
#pragma once

#include <cstddef>

// Formatted output to standard output. Buffered: a verbose run over a
// million entries must not cost a system call per line. Flushed at exit,
// when the buffer fills, and at each newline when standard output is a terminal.
void con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formatted output to standard error, written at once.
void con_eprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Unbuffered write of raw bytes to a handle (1 or 2), newlines made CR LF.
void con_write(int handle, const void* bytes, std::size_t count);

// Sends whatever standard output still holds.
void con_flush();
