// Process start-up and exit on Windows (the stop in order once a console
// event has come: files_stop; the events themselves: interruption.cpp).
#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/host_files.h"
#include "platform/interruption.h"
#include "platform/windows/host_windows.h"

// The start-up hands main the command line as typed: it expands no wildcards.
extern "C" {
int _dowildcard = 0;
}

void dos_startup() {
  // The program writes its own CR LF and reads text mode itself: the C
  // library's text mode would double every CR and eat the CR before LF.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  console_use_utf8();
  files_startup();
  interruption_startup();
}

void dos_exit(int status) {
  // An event that came after the walk last looked: the work is done, and
  // the process still ends as stopped.
  if (stop_requested()) files_stop();
  files_finish();
  status = con_finish(status);
  console_restore_code_page();
  std::exit(status);
}
