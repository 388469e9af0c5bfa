// Inside the platform layer only: what the progress line needs from the host.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether standard output is a terminal (a console) that someone watches.
bool terminal_is_standard_output();

// Columns of the terminal on standard output, or 0 when the host cannot say.
std::size_t terminal_columns();

// A clock that never goes back, in milliseconds from an arbitrary start.
std::uint64_t monotonic_milliseconds();
