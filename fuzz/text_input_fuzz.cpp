// Fuzz target for the text-mode reader of names files: CR LF, lone CR, 0x1A,
// NUL bytes and lines of any length, read with buffers of changing sizes.
// The text reads as it stands up to the piece or line that holds its first
// NUL byte, which fails (code 22), as does every read after it.
//
// Input: a header, then the file's bytes.
//   byte 0: bits 0-1: how many buffer sizes follow (1 to 4); bit 7: put the
//           file's bytes just before and across the reader's 64 KiB read
//           boundary, after a padding line, with bits 2-6 (0 to 31) of them
//           before it;
//   2 bytes per size: little-endian, taken modulo 5000, plus 1.
// Successive reads cycle through the sizes.
//
// The file lives in a memory file reached through /proc/self/fd, so that no
// run leaves anything on disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/error_code.h"
#include "platform/text_input.h"

namespace {

constexpr std::size_t host_read_size = 64 * 1024;
constexpr unsigned char filler = 0xA5;

int memory_file = -1;
std::string memory_file_path;

// The text a DOS reader sees: a UTF-8 byte-order mark at the very start of
// the input skipped, everything before the first 0x1A, each CR LF made one LF.
std::string reference_text(std::string_view bytes, bool at_start) {
  if (at_start && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::size_t end = bytes.find('\x1A');
  if (end != std::string_view::npos) bytes = bytes.substr(0, end);
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  return text;
}

void write_memory_file(std::string_view bytes) {
  FUZZ_CHECK(ftruncate(memory_file, 0) == 0, "cannot empty the memory file");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(memory_file, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0, "cannot write the memory file");
    done += static_cast<std::size_t>(n);
  }
}

// The bytes text_gets stored before its terminating NUL. A piece may itself
// hold NUL bytes, so the terminator is found as the last NUL in a buffer that
// held none before the call (this assumes the reader leaves the bytes after
// its terminator alone).
std::size_t piece_length(const char* buffer, std::size_t size) {
  for (std::size_t i = size; i-- > 0;)
    if (buffer[i] == '\0') return i;
  FUZZ_CHECK(false, "the piece has no terminating NUL within %zu bytes", size);
  return 0;
}

// One read of at most size - 1 bytes into a heap block of exactly size bytes;
// returns false at the end of the input.
bool read_piece(text_stream* stream, std::size_t size, std::string* piece) {
  auto buffer = std::make_unique<char[]>(size);
  std::memset(buffer.get(), filler, size);
  char* r = text_gets(buffer.get(), size, stream);
  if (r == nullptr) return false;
  FUZZ_CHECK(r == buffer.get(), "text_gets returned another pointer than the buffer");
  piece->assign(buffer.get(), piece_length(buffer.get(), size));
  return true;
}

}  // namespace

// Every run allocates a stream with a 64 KiB buffer; a smaller quarantine
// lets freed ones be reused instead of faulting in fresh pages each time.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memory_file = memfd_create("kavrin-text-input-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(memory_file >= 0, "no memory file");
  memory_file_path = "/proc/self/fd/" + std::to_string(memory_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  const std::size_t size_count = (flags & 3) + 1;
  if (size < 1 + 2 * size_count) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < size_count; ++i)
    sizes.push_back((data[1 + 2 * i] | data[2 + 2 * i] << 8) % 5000 + 1);
  const std::size_t header = 1 + 2 * size_count;
  const std::string bytes(reinterpret_cast<const char*>(data) + header, size - header);
  std::string padding;
  if (flags & 0x80) {
    // A CR at the end of one host read and its LF at the start of the next
    // must still make one newline.
    const std::size_t before_boundary = (flags >> 2) & 31;
    padding = std::string(host_read_size - before_boundary - 1, 'p') + '\n';
  }
  write_memory_file(padding + bytes);
  const std::string want = padding + reference_text(bytes, padding.empty());  // a plain line reads as itself

  text_stream* stream = text_open(memory_file_path.c_str());
  FUZZ_CHECK(stream != nullptr, "cannot open %s", memory_file_path.c_str());
  std::string piece;
  // The padding line in one read, so that the small buffers are spent on the
  // bytes around the boundary.
  FUZZ_CHECK(padding.empty() || (read_piece(stream, padding.size() + 1, &piece) && piece == padding),
             "the padding line did not come back whole");
  std::size_t consumed = padding.size();
  std::size_t newline = want.find('\n', consumed);  // the next one at or after consumed
  const std::size_t nul = want.find('\0');
  std::size_t failed_piece_end = 0;  // where the piece that found no more would have ended
  for (std::size_t call = 0;; ++call) {
    std::size_t buffer_size = sizes[call % sizes.size()];
    if (buffer_size == 1) {
      // No room for a byte: the read gives nothing or an empty text, and
      // takes nothing from the stream (the next read shows that).
      auto tiny = std::make_unique<char[]>(1);
      tiny[0] = static_cast<char>(filler);
      char* r = text_gets(tiny.get(), 1, stream);
      FUZZ_CHECK(r == nullptr || (r == tiny.get() && tiny[0] == '\0'), "a one-byte buffer came back wrong");
      buffer_size = 2;
    }
    if (newline != std::string::npos && newline < consumed) newline = want.find('\n', consumed);
    const std::size_t rest = newline == std::string::npos ? want.size() - consumed : newline + 1 - consumed;
    failed_piece_end = consumed + (rest < buffer_size - 1 ? rest : buffer_size - 1);
    if (!read_piece(stream, buffer_size, &piece)) break;
    FUZZ_CHECK(!piece.empty(), "an empty piece before the end of the input");
    FUZZ_CHECK(piece.size() <= buffer_size - 1, "a piece of %zu bytes in a buffer of %zu", piece.size(),
               buffer_size);
    // The piece is the next text up to and including its first newline, cut
    // to the buffer.
    if (newline != std::string::npos && newline < consumed) newline = want.find('\n', consumed);
    std::size_t line_rest = newline == std::string::npos ? want.size() - consumed : newline + 1 - consumed;
    std::size_t want_length = line_rest < buffer_size - 1 ? line_rest : buffer_size - 1;
    FUZZ_CHECK(consumed + piece.size() <= want.size(), "read past the end of the text (%zu + %zu > %zu)", consumed,
               piece.size(), want.size());
    FUZZ_CHECK(piece == want.substr(consumed, want_length),
               "piece at text offset %zu (%zu bytes, buffer %zu) differs from the text (%zu bytes expected)", consumed,
               piece.size(), buffer_size, want_length);
    consumed += piece.size();
  }
  if (nul == std::string::npos) {
    FUZZ_CHECK(consumed == want.size(), "reading stopped after %zu of %zu bytes", consumed, want.size());
  } else {
    // The piece that would have held the NUL fails, and nothing of it comes.
    FUZZ_CHECK(consumed <= nul && nul < failed_piece_end && error_code == 22,
               "reading stopped after %zu bytes, the NUL at %zu, error %d", consumed, nul, error_code);
  }
  FUZZ_CHECK(!read_piece(stream, 16, &piece), "a read after the end gave text");
  text_close(stream);

  // Whole lines: the same text, each line up to and including its newline,
  // up to the line that holds the NUL, which fails.
  stream = text_open(memory_file_path.c_str());
  FUZZ_CHECK(stream != nullptr, "cannot open %s", memory_file_path.c_str());
  char* line = nullptr;
  std::size_t capacity = 0;
  std::size_t at = 0;
  int got;
  while ((got = text_getline(&line, &capacity, stream)) == 1) {
    FUZZ_CHECK(at < want.size(), "text_getline read past the end of the text");
    const std::size_t end = want.find('\n', at);
    const std::size_t length = end == std::string::npos ? want.size() - at : end + 1 - at;
    FUZZ_CHECK(nul == std::string::npos || at + length <= nul, "a line holding a NUL came back");
    FUZZ_CHECK(std::string_view(line) == std::string_view(want.data() + at, length),
               "whole line at text offset %zu differs from the text", at);
    at += length;
  }
  if (nul == std::string::npos) {
    FUZZ_CHECK(got == 0 && at == want.size(), "text_getline stopped after %zu of %zu bytes", at, want.size());
  } else {
    const std::size_t end = want.find('\n', at);
    FUZZ_CHECK(got == -1 && error_code == 22 && at <= nul && (end == std::string::npos || nul <= end),
               "text_getline gave %d at text offset %zu, the NUL at %zu", got, at, nul);
    FUZZ_CHECK(text_getline(&line, &capacity, stream) == -1, "a line came after the failure");
  }
  std::free(line);
  text_close(stream);
  return 0;
}
