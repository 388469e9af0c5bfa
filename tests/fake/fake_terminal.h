// Stand-in host terminal and clock for the progress line: a test says whether
// standard output is a terminal, how wide it is and what time it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fake {

struct terminal_state {
  bool is_terminal = false;  // what terminal_is_standard_output answers
  std::size_t columns = 0;   // what terminal_columns answers
  std::uint64_t now_ms = 0;  // what monotonic_milliseconds answers
};

// Set by the test, read by the stand-in; a program that links the stand-in
// has no other terminal or clock behind these three calls.
terminal_state& terminal();
void reset_terminal();

}  // namespace fake
