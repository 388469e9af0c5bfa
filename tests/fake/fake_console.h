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

// Marks the stand-ins' own work while it lives: operator new, when the file
// stand-in refuses it (fake_files.h), never refuses that work's requests.
class stand_in_scope {
 public:
  stand_in_scope();
  ~stand_in_scope();
  stand_in_scope(const stand_in_scope&) = delete;
  stand_in_scope& operator=(const stand_in_scope&) = delete;
  static bool active();  // some stand-in is at work now
};

}  // namespace fake
