// Text-mode input: CR LF reads as one newline, a byte 0x1A ends the input,
// and a UTF-8 byte-order mark at the very start of the input is skipped.
#pragma once

#include <cstddef>

struct text_stream;

// Opens a file named by a DOS path for reading; none (with error_code) on failure.
text_stream* text_open(const char* path);

// Standard input as a text stream; never closed by text_close.
text_stream* text_stdin();

// Reads at most size - 1 bytes, stopping after a newline (kept), and ends the
// text with NUL. Returns buffer, or none when nothing could be read (end of
// input or a read error).
char* text_gets(char* buffer, std::size_t size, text_stream* stream);

// Reads one line whole, however long, stopping after a newline (kept), into
// a heap buffer that grows as needed and ends it with NUL; *buffer and
// *capacity (none and 0 at first) are kept by the caller from call to call.
// 1 when a line was read, 0 when nothing could be (end of input or a read
// error), -1 with error_code 12 when the buffer could not grow.
int text_getline(char** buffer, std::size_t* capacity, text_stream* stream);

// Closes a stream from text_open; standard input is left open.
void text_close(text_stream* stream);
