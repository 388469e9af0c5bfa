// The console and the clock on Windows, for the progress line.
#include "platform/host_terminal.h"

#include <windows.h>

#include "platform/windows/host_windows.h"

// A console answers GetConsoleMode; a file, a pipe or NUL does not.
bool terminal_is_standard_output() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::size_t terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  const SHORT width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? static_cast<std::size_t>(width) : 0;
}

std::uint64_t monotonic_milliseconds() { return GetTickCount64(); }

namespace {

UINT code_page_before = 0;  // the console's output code page before ours, 0 if not changed

}  // namespace

void console_use_utf8() {
  DWORD mode;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) && !GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode))
    return;
  code_page_before = GetConsoleOutputCP();
  if (code_page_before == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) code_page_before = 0;
}

void console_restore_code_page() {
  if (code_page_before != 0) SetConsoleOutputCP(code_page_before);
}
