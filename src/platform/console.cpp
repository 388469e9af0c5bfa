// Console output in DOS text mode: each newline goes out as CR LF.
#include "platform/console.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#ifndef _WIN32
#include <poll.h>
#endif

namespace {

constexpr std::size_t out_capacity = 64 * 1024;
char out_buffer[out_capacity];
std::size_t out_used = 0;
int out_is_terminal = -1;  // decided at the first write

// The first reason standard output could not be written, 0 while it can.
// After a failure nothing more goes there: a later write that happened to
// succeed would leave the output with a hole in it.
int out_failure = 0;

// The progress line on the terminal, if one is shown, and whether the
// cursor is at the start of a line (only there is a progress line drawn, so
// that it never splits a line of output).
bool status_shown = false;
std::size_t status_length = 0;
bool at_line_start = true;

#ifdef _WIN32
// The Windows console may not take escape sequences: blanks erase the line.
constexpr bool erase_with_blanks = true;
#else
constexpr bool erase_with_blanks = false;
#endif

#ifndef _WIN32
// Waits until a descriptor that was set non-blocking (a terminal shared with
// another program may be) can take more.
bool wait_writable(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  return true;
}
#endif

// Sends bytes as they are; returns 0, or the host's reason for failing.
int send(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
#ifndef _WIN32
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd)) continue;
#endif
      return errno != 0 ? errno : EIO;
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

void erase_status() {
  status_shown = false;
  if (out_failure != 0) return;
  char blanks[2 + 512];
  std::size_t n = 0;
  blanks[n++] = '\r';
  if (erase_with_blanks) {
    for (std::size_t i = 0; i < status_length && n + 1 < sizeof blanks; ++i) blanks[n++] = ' ';
    blanks[n++] = '\r';
  } else {
    std::memcpy(blanks + n, "\x1b[K", 3);
    n += 3;
  }
  out_failure = send(1, blanks, n);
}

// Every write to standard output, standard error and handle 2 comes here: a
// progress line goes first, and a failure of standard output is kept.
void write_all(int fd, const char* bytes, std::size_t count) {
  if (status_shown) erase_status();
  if (count == 0) return;
  if (fd == 1) {
    if (out_failure != 0) return;
    out_failure = send(1, bytes, count);
  } else {
    send(fd, bytes, count);  // nowhere to report a broken standard error
  }
  at_line_start = bytes[count - 1] == '\n';
}

// Translates into out_buffer, sending it whenever it fills.
void buffer_text(const char* text, std::size_t count) {
  bool saw_newline = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (out_used + 2 > out_capacity) con_flush();
    if (text[i] == '\n') {
      out_buffer[out_used++] = '\r';
      saw_newline = true;
    }
    out_buffer[out_used++] = text[i];
  }
  if (out_is_terminal < 0) out_is_terminal = isatty(1);
  if (saw_newline && out_is_terminal) con_flush();
}

// Copies bytes that hold no newline into out_buffer, sending it whenever it fills.
void buffer_plain(const char* bytes, std::size_t count) {
  while (count > 0) {
    if (out_used == out_capacity) con_flush();
    const std::size_t n = std::min(count, out_capacity - out_used);
    std::memcpy(out_buffer + out_used, bytes, n);
    out_used += n;
    bytes += n;
    count -= n;
  }
}

// Whether a byte of a name is shown as it is. A name read from a directory
// shows no control byte at all, so that it can neither forge a line nor
// drive a terminal; what the user typed keeps its tabs and CRs, but a line
// is still one line.
bool shown_as_is(char byte, bool typed) {
  const auto c = static_cast<unsigned char>(byte);
  if (typed) return c != '\n' && c != 0x1b;
  return c >= 0x20 && c != 0x7f;
}

// Buffers at most limit bytes of path, to its end, each run of bytes shown
// as they are in one go; returns where it stopped.
const char* buffer_shown(const char* path, std::size_t limit, bool typed) {
  const char* run = path;
  const char* p = path;
  for (; limit > 0 && *p != '\0'; ++p, --limit) {
    if (shown_as_is(*p, typed)) continue;
    buffer_plain(run, static_cast<std::size_t>(p - run));
    buffer_plain("?", 1);
    run = p + 1;
  }
  buffer_plain(run, static_cast<std::size_t>(p - run));
  return p;
}

// Writes text to fd at once, newlines as CR LF.
void write_translated(int fd, const char* text, std::size_t count) {
  char chunk[4096];
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (used + 2 > sizeof chunk) {
      write_all(fd, chunk, used);
      used = 0;
    }
    if (text[i] == '\n') chunk[used++] = '\r';
    chunk[used++] = text[i];
  }
  write_all(fd, chunk, used);
}

// Formats into a stack buffer, or the heap for long texts, and hands the result on.
template <typename Sink>
void format_to(Sink sink, const char* format, va_list args) {
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    sink(small, static_cast<std::size_t>(n));
    return;
  }
  // Long texts are paths, given as the one "%s" of their format: its parts
  // go to the sink as they are, so that a path is shown whole even when the
  // run has no memory left for a copy of it (its report is then the one
  // that matters).
  if (const char* conversion = std::strchr(format, '%');
      conversion && conversion[1] == 's' && !std::strchr(conversion + 2, '%')) {
    va_copy(copy, args);
    const char* text = va_arg(copy, const char*);
    va_end(copy);
    if (text) {
      if (conversion > format) sink(format, static_cast<std::size_t>(conversion - format));
      sink(text, std::strlen(text));
      if (conversion[2] != '\0') sink(conversion + 2, std::strlen(conversion + 2));
      return;
    }
  }
  char* big = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
  if (!big) return;
  std::vsnprintf(big, static_cast<std::size_t>(n) + 1, format, args);
  sink(big, static_cast<std::size_t>(n));
  std::free(big);
}

}  // namespace

void con_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_to([](const char* t, std::size_t n) { buffer_text(t, n); }, format, args);
  va_end(args);
}

void con_print_path(const char* path, std::size_t read_from) {
  // No newline is left to translate, nor one to flush a terminal for: the
  // line's own newline does that.
  const char* read_part = buffer_shown(path, read_from, true);
  buffer_shown(read_part, static_cast<std::size_t>(-1), false);
}

void con_eprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_to([](const char* t, std::size_t n) { write_translated(2, t, n); }, format, args);
  va_end(args);
}

void con_write(int handle, const void* bytes, std::size_t count) {
  if (handle == 1) con_flush();
  write_translated(handle, static_cast<const char*>(bytes), count);
}

void con_flush() {
  write_all(1, out_buffer, out_used);
  out_used = 0;
}

void con_status_line(const char* text, std::size_t count) {
  if (out_failure != 0 || !at_line_start) return;
  char line[1 + 512 + 3];
  if (count > 512) count = 512;
  std::size_t n = 0;
  line[n++] = '\r';
  std::memcpy(line + n, text, count);
  n += count;
  if (erase_with_blanks) {
    // Blanks over what is left of a longer line before.
    for (std::size_t i = count; i < status_length && n < sizeof line; ++i) line[n++] = ' ';
  } else {
    std::memcpy(line + n, "\x1b[K", 3);
    n += 3;
  }
  out_failure = send(1, line, n);
  status_shown = out_failure == 0;
  status_length = count;
}

int con_finish(int status) {
  con_flush();
  if (status_shown) erase_status();
  if (out_failure == 0) return status;
  // Said once, and only here: the output itself cannot carry it.
  con_eprintf("kavrin: %s\n", std::strerror(out_failure));
  return 1;
}
