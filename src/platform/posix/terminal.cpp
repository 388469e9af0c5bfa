// The terminal and the clock on a POSIX host, for the progress line.
#include "platform/host_terminal.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

bool terminal_is_standard_output() { return isatty(1) == 1; }

std::size_t terminal_columns() {
  struct winsize size {};
  if (ioctl(1, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::uint64_t monotonic_milliseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}
