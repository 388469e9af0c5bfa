// The progress line on a terminal: counts the entries the file services are
// asked about and redraws the line at most ten times a second. There is no
// timer: a cheap clock is read every so many entries.
#include "platform/progress.h"

#include <cstring>
#include <new>

#include "platform/console.h"
#include "platform/host_terminal.h"

bool progress_on = false;

namespace {

constexpr unsigned entries_between_clock_reads = 16;
constexpr std::uint64_t first_draw_after_ms = 250;  // a short run shows nothing
constexpr std::uint64_t redraw_every_ms = 100;
constexpr std::size_t assumed_columns = 80;
constexpr std::size_t operand_capacity = 512;  // more than any terminal line shows

std::uint64_t entries = 0;
unsigned entries_since_clock_read = 0;
std::uint64_t next_draw_ms = 0;
std::size_t operands_seen = 0;
char operand[operand_capacity] = {};

// Length of the UTF-8 sequence at text[i] that a terminal shows as a printable
// character, or 0 (a C1 control, an invalid or cut sequence).
std::size_t printable_sequence(const unsigned char* text, std::size_t i, std::size_t size) {
  const unsigned char lead = text[i];
  std::size_t length;
  std::uint32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (size - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((text[i + k] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (text[i + k] & 0x3Fu);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF || code < 0xA0) return 0;
  return length;
}

// Appends name as the terminal may show it: names can hold escape sequences
// and line ends that would move the cursor and leave the line impossible to erase.
void append_printable(std::string* line, const char* name) {
  const auto* text = reinterpret_cast<const unsigned char*>(name);
  const std::size_t size = std::strlen(name);
  for (std::size_t i = 0; i < size;) {
    if (text[i] >= 0x20 && text[i] < 0x7F) {
      line->push_back(static_cast<char>(text[i++]));
    } else if (const std::size_t n = printable_sequence(text, i, size); n > 0) {
      line->append(name + i, n);
      i += n;
    } else {
      line->push_back('?');
      ++i;
    }
  }
}

void draw() {
  try {
    const std::string line = progress_text(entries, operands_seen > 1 ? operand : nullptr, terminal_columns());
    con_status_line(line.data(), line.size());
  } catch (const std::bad_alloc&) {
    // No memory for the line: the run goes on without it.
  }
}

}  // namespace

void progress_show() {
  if (!terminal_is_standard_output()) return;
  progress_on = true;
  next_draw_ms = monotonic_milliseconds() + first_draw_after_ms;
}

void progress_count_entry() {
  ++entries;
  if (++entries_since_clock_read < entries_between_clock_reads) return;
  entries_since_clock_read = 0;
  const std::uint64_t now = monotonic_milliseconds();
  if (now < next_draw_ms) return;
  next_draw_ms = now + redraw_every_ms;
  draw();
}

void progress_operand(const char* typed) {
  if (!progress_on || typed == nullptr) return;
  ++operands_seen;
  std::size_t n = std::strlen(typed);
  if (n >= operand_capacity) n = operand_capacity - 1;
  std::memcpy(operand, typed, n);
  operand[n] = '\0';
}

std::string progress_text(std::uint64_t count, const char* name, std::size_t columns) {
  if (columns == 0) columns = assumed_columns;
  std::string line = std::to_string(count) + (count == 1 ? " entry done" : " entries done");
  if (name != nullptr) {
    line += " (";
    append_printable(&line, name);
    line += ")";
  }
  // The last column would make some terminals wrap at once; a cut
  // character would show as garbage.
  std::size_t room = columns - 1;
  if (line.size() > room) {
    while (room > 0 && (static_cast<unsigned char>(line[room]) & 0xC0) == 0x80) --room;
    line.resize(room);
  }
  return line;
}
