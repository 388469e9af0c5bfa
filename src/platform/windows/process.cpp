// Process start-up and exit on Windows.
#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/host_files.h"
#include "platform/interruption.h"

// The start-up hands main the command line as typed: it expands no wildcards.
extern "C" {
int _dowildcard = 0;
}

namespace {

UINT console_code_page = 0;  // the console's output code page before ours, 0 if not changed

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
}

void dos_exit(int status) {
  files_finish();
  status = con_finish(status);
  if (console_code_page != 0) SetConsoleOutputCP(console_code_page);
  std::exit(status);
}

// Console control events are not caught here: Ctrl+C ends the process as
// the system does by default, and the services never see a stop request.
void interruption_startup() {}

bool stop_requested() { return false; }

void stop_run() {
  files_finish();
  con_flush();
  std::exit(1);
}

void wait_for_input_or_stop(int) {}
