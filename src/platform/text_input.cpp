// Text-mode input streams: CR LF reads as one newline, a byte 0x1A ends the
// input, a UTF-8 byte-order mark at the very start is skipped, and a failed
// read or a NUL byte is a failure, never an end.
#include "platform/text_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  bool at_end = false;  // end of file, a read error, a NUL byte, or 0x1A seen
  bool at_start = true;  // nothing read yet: a byte-order mark may come
  int may_wait = -1;    // a pipe, terminal or socket, where a read waits for the writer; -1: not known yet
  bool failed = false;  // a read failed or a NUL byte came: nothing from here on is text
  int failure = 0;      // then why, as an error code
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

// Input that cannot be taken as text: the line it falls in is no line, and
// nothing after it is read.
void fail(text_stream* s, int code) {
  s->failed = true;
  s->failure = code;
  s->at_end = true;
}

// The one way input is read: waits for it where a read can wait (a signal
// ends the wait), then appends what one read gives after the bytes held.
// Returns how many came; 0 at the end of the input or after a failed read.
std::size_t read_more(text_stream* s) {
  while (!s->at_end) {
    if (may_wait(s)) {
      con_flush();
      if (!wait_for_input(s->fd)) files_stop();
    }
    const ssize_t n = ::read(s->fd, s->buf + s->len, sizeof s->buf - s->len);
    if (n > 0) {
      s->len += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno == EINTR) {
      if (stop_requested()) files_stop();
      continue;
    }
    if (n < 0) {
      // A read that a stop cut short (Windows cancels a waiting read so)
      // is the stop, not a failure of the names file.
      if (stop_requested()) files_stop();
      fail_with_errno();
      fail(s, error_code);
    }
    s->at_end = true;
  }
  return 0;
}

bool refill(text_stream* s) {
  s->pos = 0;
  s->len = 0;
  return read_more(s) > 0;
}

int raw_byte(text_stream* s) {
  if (s->pos == s->len && !refill(s)) return end_of_text;
  return static_cast<unsigned char>(s->buf[s->pos++]);
}

int peek_byte(text_stream* s) {
  if (s->pos == s->len && !refill(s)) return end_of_text;
  return static_cast<unsigned char>(s->buf[s->pos]);
}

// Editors that save UTF-8 may put a byte-order mark first; it is no part of
// the first name. Only as many bytes are waited for as still match it, so a
// name typed into a pipe is not held back.
void skip_byte_order_mark(text_stream* s) {
  static constexpr char mark[] = "\xEF\xBB\xBF";
  constexpr std::size_t mark_length = sizeof mark - 1;
  s->at_start = false;
  // Nothing has been taken yet, so the buffer holds the input from its start.
  while (s->len - s->pos < mark_length && std::memcmp(s->buf + s->pos, mark, s->len - s->pos) == 0)
    if (read_more(s) == 0) break;
  if (s->len - s->pos >= mark_length && std::memcmp(s->buf + s->pos, mark, mark_length) == 0) s->pos += mark_length;
}

int text_byte(text_stream* s) {
  if (s->at_start) skip_byte_order_mark(s);
  int c = raw_byte(s);
  if (c == dos_end_of_file) {
    s->at_end = true;
    s->pos = s->len;
    return end_of_text;
  }
  if (c == '\0') {
    // No C string holds the line: the names after the NUL (find -print0
    // output, say) would be lost without a word, or cut apart.
    fail(s, 22);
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
    fail_with_code(dos_code::access_denied);
    return nullptr;
  }
  text_stream* s = new (std::nothrow) text_stream(fd);
  if (!s) {
    ::close(fd);
    fail_with_code(dos_code::out_of_memory);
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
  if (stream->failed) {
    fail_with_code(stream->failure);
    return nullptr;
  }
  if (n == 0) return nullptr;
  buffer[n] = '\0';
  return buffer;
}

int text_getline(char** buffer, std::size_t* capacity, text_stream* stream) {
  std::size_t n = 0;
  for (;;) {
    int c = text_byte(stream);
    if (c == end_of_text) break;
    if (n + 2 > *capacity) {
      // Doubling keeps a long line's reading linear in its length.
      const std::size_t grown = *capacity < 256 ? 256 : *capacity * 2;
      char* bigger = grown > *capacity ? static_cast<char*>(std::realloc(*buffer, grown)) : nullptr;
      if (!bigger) {
        fail_with_code(dos_code::out_of_memory);
        return -1;
      }
      *buffer = bigger;
      *capacity = grown;
    }
    (*buffer)[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  // What was read of the line before the failure is no part of any name.
  if (stream->failed) return fail_with_code(stream->failure);
  if (n == 0) return 0;
  (*buffer)[n] = '\0';
  return 1;
}

void text_close(text_stream* stream) {
  if (!stream || stream == &stdin_stream) return;
  ::close(stream->fd);
  delete stream;
}
