// Process start-up and exit on Windows, and the stop in order once a console
// event has come (the events themselves: interruption.cpp).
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

namespace {

UINT console_code_page = 0;  // the console's output code page before ours, 0 if not changed

void restore_code_page() {
  if (console_code_page != 0) SetConsoleOutputCP(console_code_page);
}

}  // namespace

void dos_startup() {
  // The program writes its own CR LF and reads text mode itself: the C
  // library's text mode would double every CR and eat the CR before LF.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // Names are UTF-8 in the program (the manifest declares its code page); a
  // console shows them right only when it is told so too.
  DWORD console_mode;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &console_mode) ||
      GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &console_mode)) {
    console_code_page = GetConsoleOutputCP();
    if (console_code_page == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) console_code_page = 0;
  }
  files_startup();
  interruption_startup();
}

void dos_exit(int status) {
  // An event that came after the walk last looked: the work is done, and
  // the process still ends as stopped.
  if (stop_requested()) dos_stop();
  files_finish();
  status = con_finish(status);
  restore_code_page();
  std::exit(status);
}

void dos_stop() {
  // From here on no cancel may cut the stop's own writes short.
  input_wakes_end();
  files_finish();
  con_flush();
  restore_code_page();
  end_by_signal();
}
