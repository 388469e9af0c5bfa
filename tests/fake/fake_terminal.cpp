// Stand-in host terminal and clock: the answers a test has set, so that the
// progress line's timing is decided by the test and not by the machine.
#include "fake/fake_terminal.h"

#include "platform/host_terminal.h"

namespace fake {
namespace {
terminal_state state;
}  // namespace

terminal_state& terminal() { return state; }
void reset_terminal() { state = terminal_state{}; }

}  // namespace fake

bool terminal_is_standard_output() { return fake::terminal().is_terminal; }

std::size_t terminal_columns() { return fake::terminal().columns; }

std::uint64_t monotonic_milliseconds() { return fake::terminal().now_ms; }
