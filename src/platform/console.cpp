// Console output in DOS text mode: each newline goes out as CR LF.
#include "platform/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr std::size_t out_capacity = 64 * 1024;
char out_buffer[out_capacity];
std::size_t out_used = 0;
int out_is_terminal = -1;  // decided at the first write

void write_all(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken console; the run goes on
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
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
