// Noting the console's Ctrl+C, Ctrl+Break and close events, and ending the
// process as a console program stopped by Ctrl+C ends.
//
// The system calls the handler on a thread of its own. It only notes the
// first event (an atomic), and wakes a wait for input: the thread that may
// be reading a pipe or the console has its read cancelled
// (CancelSynchronousIo), so that the read fails and the run comes to its
// next look. The file services look at the note before each visit's status
// and before a directory's own change (files.cpp, search.cpp), the wait for
// input before it reads, and the exit after the last of the work: there
// files_stop (the file services) writes the lines the output buffer still holds and
// ends the process with STATUS_CONTROL_C_EXIT. No directory is opened up
// here, so nothing is put back.
//
// After the close event the system ends the process as soon as the handler
// returns: the handler waits for the walk's thread to end it instead. A
// second event during the stop ends the process at once.
#include "platform/interruption.h"

#include <windows.h>

#include <atomic>

#include "platform/windows/host_windows.h"

namespace {

// Whether an event has come: set once, by the handler's thread.
std::atomic<bool> stop_noted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler may only touch lock-free state");

// The thread that waits for input (a pipe or the console), once one has;
// the stop cancels its read. Held by the lock below while a cancel is made:
// once the stop has begun no cancel may reach the writes of the stop itself.
std::atomic<HANDLE> input_reader{nullptr};
SRWLOCK cancel_lock = SRWLOCK_INIT;
bool stopping = false;  // the stop has begun; under cancel_lock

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

void interruption_startup() { SetConsoleCtrlHandler(console_control_event, TRUE); }

bool stop_requested() { return stop_noted.load(std::memory_order_relaxed); }

void input_wakes_end() {
  AcquireSRWLockExclusive(&cancel_lock);
  stopping = true;
  ReleaseSRWLockExclusive(&cancel_lock);
}

void end_by_signal() { ExitProcess(STATUS_CONTROL_C_EXIT); }

bool wait_for_input(int) {
  if (stop_requested()) return false;
  if (input_reader.load() != nullptr) return true;
  // A handle of this thread's own, for the handler's thread to cancel its read by.
  HANDLE self = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
  if (self == nullptr) return true;
  input_reader.store(self);
  // An event that came meanwhile found no reader to wake (both sides order
  // their store before their load).
  return !stop_noted.load();
}
