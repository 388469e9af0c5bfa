// Text-mode input: CR LF reads as one newline, a byte 0x1A ends the input,
// and a UTF-8 byte-order mark at the very start of the input is skipped. A
// read waits for input only as long as no stopping signal comes.
#pragma once

#include <cstddef>

struct text_stream;

// Opens a file named by a DOS path for reading; none (with error_code) on failure.
text_stream* text_open(const char* path);

// Standard input as a text stream; never closed by text_close.
text_stream* text_stdin();

// Reads at most size - 1 bytes, stopping after a newline (kept), and ends the
// text with NUL. Returns buffer, or none: at the end of input, or with
// error_code set when a read failed or a NUL byte (22) came before the piece
// was complete, and at every call after that.
char* text_gets(char* buffer, std::size_t size, text_stream* stream);

// Reads one line whole, however long, stopping after a newline (kept), into
// a heap buffer that grows as needed and ends it with NUL; *buffer and
// *capacity (none and 0 at first) are kept by the caller from call to call.
// 1 when a line was read, 0 at the end of input, -1 with error_code when no
// line can be: the buffer could not grow (12), a read failed (its code) or
// the line holds a NUL byte (22). No part of such a line is returned; after
// a failed read or a NUL every later call fails the same way.
int text_getline(char** buffer, std::size_t* capacity, text_stream* stream);

// Closes a stream from text_open; standard input is left open.
void text_close(text_stream* stream);
