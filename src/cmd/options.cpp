// The option scanner: hands out one option letter per call, in the manner of
// the classic getopt, and writes its own diagnostics straight to handle 2.
#include "cmd/options.h"

#include <cstring>

#include "platform/console.h"

int opt_index = 1;
int opt_report = 1;
signed char opt_letter = 0;
char* opt_arg = nullptr;
std::size_t opt_char_pos = 1;

static void write_diagnostic(const char* program, const char* message, char letter);

int scan_option(int argc, char* const argv[], const char* spec) {
  if (opt_char_pos == 1) {
    if (opt_index >= argc) return -1;
    const char* arg = argv[opt_index];
    if (arg[0] != '-' || arg[1] == '\0') return -1;
    if (std::strcmp(arg, "--") == 0) {
      ++opt_index;
      return -1;
    }
  }
  char* arg = argv[opt_index];
  char c = arg[opt_char_pos];
  opt_letter = static_cast<signed char>(c);

  const char* in_spec = c == ':' ? nullptr : std::strchr(spec, c);
  if (in_spec == nullptr) {
    write_diagnostic(argv[0], ": illegal option -- ", c);
    if (arg[++opt_char_pos] == '\0') {
      ++opt_index;
      opt_char_pos = 1;
    }
    return '?';
  }

  if (in_spec[1] == ':') {
    if (arg[opt_char_pos + 1] != '\0') {
      opt_arg = &arg[opt_char_pos + 1];
      ++opt_index;
    } else if (++opt_index >= argc) {
      write_diagnostic(argv[0], ": option requires an argument -- ", c);
      opt_char_pos = 1;
      return '?';
    } else {
      opt_arg = argv[opt_index++];
    }
    opt_char_pos = 1;
    return c;
  }

  if (arg[++opt_char_pos] == '\0') {
    opt_char_pos = 1;
    ++opt_index;
  }
  opt_arg = nullptr;
  return c;
}

// Three unbuffered writes, so that the diagnostic appears even if the program
// ends before standard output or standard error is flushed.
static void write_diagnostic(const char* program, const char* message, char letter) {
  if (!opt_report) return;
  con_write(2, program, std::strlen(program));
  con_write(2, message, std::strlen(message));
  const char tail[2] = {letter, '\n'};
  con_write(2, tail, sizeof tail);
}
