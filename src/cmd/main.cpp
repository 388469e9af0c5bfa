// The command driver: reads the options into the run settings, then hands
// every operand and every word of the names file to the tree walk.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cmd/options.h"
#include "cmd/words.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/progress.h"
#include "platform/text_input.h"
#include "support/qspace.h"
#include "support/report_error.h"
#include "tree/walk.h"

static const char* names_file = nullptr;  // set by -f; "-" is standard input

static void scan_options(int argc, char** argv);
static file_run run_operation();
static void visit_operands(int argc, char** argv);
static void visit_names_file(const char* name);
static void to_dos_operand(char* arg);
[[noreturn]] static void usage();

// The platform's start-up calls this, on the stack it prepared for the walk.
int kavrin::main(int argc, char** argv) {
  dos_startup();
  scan_options(argc, argv);
  dos_declare_run(run_operation(), run_settings.verbose != 0);
  if (!run_settings.verbose && !run_settings.silent) {
    con_printf("Please wait...\n");
    progress_show();  // a silent or verbose run shows no progress line either
  }
  visit_operands(argc, argv);
  if (names_file != nullptr) visit_names_file(names_file);
  dos_exit(0);
}

// Later options overwrite earlier ones: '-r -m0' sets modes and removes nothing.
static void scan_options(int argc, char** argv) {
  for (int c; (c = scan_option(argc, argv, "vsf:rm:")) != -1;) {
    switch (c) {
      case 'v':
        run_settings.verbose = 1;
        break;
      case 's':
        run_settings.silent = 1;
        break;
      case 'f':
        names_file = qspace_copy(opt_arg);
        break;
      case 'r':
        run_settings.operation = op_remove;
        run_settings.mode = 0x180;
        break;
      case 'm':
        run_settings.operation = op_set_mode;
        // The mode is a DOS word: only the low 16 bits of the number count.
        run_settings.mode = static_cast<std::uint16_t>(std::strtol(opt_arg, nullptr, 0));
        break;
      default:
        usage();
    }
  }
}

// What the file services are told the run does: only bit 0x80 of the mode counts.
static file_run run_operation() {
  if (run_settings.operation == op_remove) return file_run::remove;
  return (run_settings.mode & 0x80) ? file_run::clear_read_only : file_run::set_read_only;
}

static void visit_operands(int argc, char** argv) {
  for (; opt_index < argc; ++opt_index) {
    dos_typed_spelling(argv[opt_index]);
    to_dos_operand(argv[opt_index]);
    visit_path(argv[opt_index]);
  }
}

// Operands are typed at the DOS prompt, where names are upper case and "\"
// separates; names from a file are taken as they stand.
static void to_dos_operand(char* arg) {
  for (char* p = arg; *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    else if (*p == '/') *p = '\\';
  }
}

// Reads the names file line by line, each line whole however long, so that
// no name is ever cut in two; a line whose first byte is "#" is a comment.
static void visit_names_file(const char* name) {
  static char* line = nullptr;  // grows to the longest line, kept for the run
  static std::size_t line_capacity = 0;
  static char* words[128];
  bool from_stdin = std::strcmp(name, "-") == 0;
  text_stream* stream = from_stdin ? text_stdin() : text_open(name);
  if (stream == nullptr) {
    report_error(name);  // even when silent: the run cannot do what was asked
    dos_exit(1);
  }
  for (int got; (got = text_getline(&line, &line_capacity, stream)) != 0;) {
    if (got < 0) {
      // No memory for the whole line, a failed read or a NUL byte: no part
      // of the line is taken for a name, and nothing after it.
      report_error(name);
      dos_exit(1);
    }
    if (line[0] == '#') continue;
    int count = split_words(line, words, 128);
    for (int i = 0; i < count; ++i) {
      dos_typed_spelling(words[i]);
      visit_path(words[i]);
    }
  }
  if (!from_stdin) text_close(stream);
}

[[noreturn]] static void usage() {
  con_eprintf("usage: kavrin [ op ] [ files | directories ]\n");
  con_eprintf("\n");
  con_eprintf("op:\t-r\t  remove files and directories\n");
  con_eprintf("\t-m<mode>  change modes\n");
  con_eprintf("\t-v\t  verbosely\n");
  con_eprintf("\t-s\t  silent errors\n");
  con_eprintf("\t-f<fname> read names from a file\n");
  dos_exit(1);
}
