// Text-mode input: CR LF reads as one newline, a byte 0x1A ends the input.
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

// Closes a stream from text_open; standard input is left open.
void text_close(text_stream* stream);
