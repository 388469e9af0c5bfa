// Process start-up and exit.
#include "platform/process.h"

#include <cstdlib>

#include "platform/console.h"
#include "platform/host_files.h"
#include "platform/interruption.h"
#include "platform/posix/host_facts.h"

void dos_startup() {
  // Every directory the walk is inside stays open: let deep trees have as
  // many handles as the host allows.
  open_file_limit();
  files_startup();
  interruption_startup();
}

void dos_exit(int status) {
  // A signal that came after the last place the walk looked for one: the
  // work is done, and the process still ends by it.
  if (stop_requested()) files_stop();
  files_finish();
  // The rest of the output goes now: a reader gone meanwhile (SIGPIPE) ends
  // the process by that signal too, as it would have a moment earlier.
  con_flush();
  if (stop_requested()) files_stop();
  std::exit(con_finish(status));
}
