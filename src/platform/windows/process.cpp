// Process start-up and exit on Windows, and the stop in order on the
// console's Ctrl+C, Ctrl+Break and close events.
//
// The system calls the handler on a thread of its own. It only notes the
// first event (an atomic), and wakes a wait for input: the thread that may
// be reading a pipe or the console has its read cancelled
// (CancelSynchronousIo), so that the read fails and the run comes to its
// next look. The file services look at the note before each visit's status
// and before a directory's own change (files.cpp, search.cpp), the wait for
// input before it reads, and the exit after the last of the work: there
// stop_run writes the lines the output buffer still holds and ends the
// process with STATUS_CONTROL_C_EXIT, as a console program stopped by Ctrl+C
// ends. No directory is opened up here, so nothing is put back.
//
// After the close event the system ends the process as soon as the handler
// returns: the handler waits for the walk's thread to end it instead. A
// second event during the stop ends the process at once.
#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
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

// Whether an event has come: set once, by the handler's thread.
std::atomic<bool> stop_noted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler may only touch lock-free state");

// The thread that waits for input (a pipe or the console), once one has;
// the stop cancels its read. Held by the lock below while a cancel is made:
// once stop_run has begun no cancel may reach the writes of the stop itself.
std::atomic<HANDLE> input_reader{nullptr};
SRWLOCK cancel_lock = SRWLOCK_INIT;
bool stopping = false;  // stop_run has begun; under cancel_lock

// Ends a wait for input on the reading thread. The read may be just about to
// start when the event comes: the cancel is made again until one reaches a
// read, or until the walk's thread stops by itself at its next look at the
// note. (Past its input, that thread's only call a cancel can end is a write
// to a full pipe, which then fails as a write that cannot be made.)
void cancel_input_wait() {
  const HANDLE reader = input_reader.load();
  if (reader == nullptr) return;
  for (;;) {
    AcquireSRWLockExclusive(&cancel_lock);
    const bool done = stopping || CancelSynchronousIo(reader);
    ReleaseSRWLockExclusive(&cancel_lock);
    if (done) return;
    Sleep(1);
  }
}

void restore_code_page() {
  if (console_code_page != 0) SetConsoleOutputCP(console_code_page);
}

}  // namespace

BOOL WINAPI console_control_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  // A second event: the user will not wait for the stop.
  if (stop_noted.exchange(true)) TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  cancel_input_wait();
  if (event == CTRL_CLOSE_EVENT) {
    for (;;) Sleep(INFINITE);
  }
  return TRUE;
}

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
  if (stop_requested()) stop_run();
  files_finish();
  status = con_finish(status);
  restore_code_page();
  std::exit(status);
}

void interruption_startup() { SetConsoleCtrlHandler(console_control_event, TRUE); }

bool stop_requested() { return stop_noted.load(std::memory_order_relaxed); }

void stop_run() {
  AcquireSRWLockExclusive(&cancel_lock);
  stopping = true;
  ReleaseSRWLockExclusive(&cancel_lock);
  files_finish();
  con_flush();
  restore_code_page();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

void wait_for_input_or_stop(int) {
  if (stop_requested()) stop_run();
  if (input_reader.load() != nullptr) return;
  // A handle of this thread's own, for the handler's thread to cancel its read by.
  HANDLE self = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
  if (self == nullptr) return;
  input_reader.store(self);
  // An event that came meanwhile found no reader to wake (both sides order
  // their store before their load).
  if (stop_noted.load()) stop_run();
}
