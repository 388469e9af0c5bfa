// The console and the clock on Windows, for the progress line.
#include "platform/host_terminal.h"

#include <windows.h>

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
