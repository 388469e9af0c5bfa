// Text-mode input streams: CR LF reads as one newline, a byte 0x1A ends the input.
#include "platform/text_input.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/error_code.h"
#include "platform/host_errors.h"
#include "platform/host_files.h"
#include "platform/interruption.h"

struct text_stream {
  explicit text_stream(int descriptor) : fd(descriptor) {}
  int fd;
  bool at_end = false;  // end of file, a read error, or 0x1A seen
  int may_wait = -1;    // a pipe, terminal or socket, where a read waits for the writer; -1: not known yet
  std::size_t pos = 0;
  std::size_t len = 0;
  char buf[64 * 1024] = {};
};

namespace {

constexpr int end_of_text = -1;
constexpr char dos_end_of_file = 0x1A;

text_stream stdin_stream(0);

// Whether a read of the stream can wait for someone: then what the run has
// printed so far is sent first, so that results show as names arrive.
bool may_wait(text_stream* s) {
  if (s->may_wait < 0) {
    struct stat st;
    s->may_wait = fstat(s->fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) ? 0 : 1;
  }
  return s->may_wait == 1;
}

bool refill(text_stream* s) {
  if (s->at_end) return false;
  if (may_wait(s)) {
    con_flush();
    // A signal must not wait for the writer.
    wait_for_input_or_stop(s->fd);
  }
  for (;;) {
    ssize_t n = ::read(s->fd, s->buf, sizeof s->buf);
    if (n < 0 && errno == EINTR) {
      if (stop_requested()) stop_run();
      continue;
    }
    if (n <= 0) {
      s->at_end = true;
      return false;
    }
    s->pos = 0;
    s->len = static_cast<std::size_t>(n);
    return true;
  }
}

int raw_byte(text_stream* s) {
  if (s->pos == s->len && !refill(s)) return end_of_text;
  return static_cast<unsigned char>(s->buf[s->pos++]);
}

int peek_byte(text_stream* s) {
  if (s->pos == s->len && !refill(s)) return end_of_text;
  return static_cast<unsigned char>(s->buf[s->pos]);
}

int text_byte(text_stream* s) {
  int c = raw_byte(s);
  if (c == dos_end_of_file) {
    s->at_end = true;
    s->pos = s->len;
    return end_of_text;
  }
  if (c == '\r' && peek_byte(s) == '\n') return raw_byte(s);
  return c;
}

}  // namespace

text_stream* text_open(const char* path) {
  int fd = open_for_reading(path);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // DOS refuses to open a directory as a file.
    ::close(fd);
    fail_with_code(13);
    return nullptr;
  }
  text_stream* s = new (std::nothrow) text_stream(fd);
  if (!s) {
    ::close(fd);
    fail_with_code(12);
  }
  return s;
}

text_stream* text_stdin() { return &stdin_stream; }

char* text_gets(char* buffer, std::size_t size, text_stream* stream) {
  if (size == 0) return nullptr;
  std::size_t n = 0;
  while (n + 1 < size) {
    int c = text_byte(stream);
    if (c == end_of_text) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (n == 0) return nullptr;
  buffer[n] = '\0';
  return buffer;
}

void text_close(text_stream* stream) {
  if (!stream || stream == &stdin_stream) return;
  ::close(stream->fd);
  delete stream;
}
