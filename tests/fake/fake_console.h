// Stand-in console and process end for unit tests: output is captured in memory.
#pragma once

#include <string>

namespace fake {

// What the code under test wrote, newlines as written (no CR added).
std::string& out();  // standard output
std::string& err();  // standard error and handle 2

// Thrown by the stand-in dos_exit, so that a test can see the status.
struct exit_called {
  int status;
};

void reset_console();

}  // namespace fake
