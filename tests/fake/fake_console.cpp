// Stand-in console and process end: output goes to strings, exit throws.
#include "fake/fake_console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"

namespace fake {
namespace {
// Console text gathers in two strings, which out() and err() return by reference and
// reset_console() empties. Formatted text passes through append_formatted; paths and raw bytes are
// appended directly. Each writer holds a stand_in_scope, so the watched operator new ignores its
// string growth.
std::string out_text;
std::string err_text;

void append_formatted(std::string& to, const char* format, va_list args) {
  va_list copy;
  // The measuring pass uses up its va_list, so it gets a copy and args stays fresh for the second.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return;
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  to.append(buf.data(), static_cast<size_t>(n));
}

// A depth, not a flag: an inner scope's end leaves the outer one active.
int stand_in_depth = 0;
}  // namespace

stand_in_scope::stand_in_scope() { ++stand_in_depth; }
stand_in_scope::~stand_in_scope() { --stand_in_depth; }
bool stand_in_scope::active() { return stand_in_depth > 0; }

std::string& out() { return out_text; }
std::string& err() { return err_text; }
void reset_console() {
  out_text.clear();
  err_text.clear();
}

}  // namespace fake

void con_printf(const char* format, ...) {
  fake::stand_in_scope own;
  va_list args;
  va_start(args, format);
  fake::append_formatted(fake::out_text, format, args);
  va_end(args);
}

// Shows the path as the console does, so that a test sees the line a user would.
void con_print_path(const char* path, std::size_t read_from) {
  fake::stand_in_scope own;
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    // Unsigned, or bytes from 0x80 up could be negative and masked as below 0x20.
    const auto c = static_cast<unsigned char>(path[i]);
    // With read_from 2, "a\tb\t" keeps its first tab and shows the second as '?'.
    const bool masked = i < read_from ? c == '\n' || c == 0x1b : c < 0x20 || c == 0x7f;
    fake::out_text += masked ? '?' : path[i];
  }
}

void con_eprintf(const char* format, ...) {
  fake::stand_in_scope own;
  va_list args;
  va_start(args, format);
  fake::append_formatted(fake::err_text, format, args);
  va_end(args);
}

// Any handle but 1 goes to err_text; embedded zero bytes are kept.
void con_write(int handle, const void* bytes, std::size_t count) {
  fake::stand_in_scope own;
  (handle == 1 ? fake::out_text : fake::err_text).append(static_cast<const char*>(bytes), count);
}

void con_flush() {}

void dos_startup() {}

void dos_exit(int status) { throw fake::exit_called{status}; }
