// Inside the platform layer only: SIGINT, SIGTERM, SIGHUP, SIGQUIT and
// SIGPIPE stop a run in order. The handler only notes the signal; the file
// services look at the note before each visit and before a directory's own
// change, and work ahead of the walk before each call it makes, and stop
// there (files_stop, host_files.h): no new removal or change, every line owed for
// what is gone written out, every directory opened up put back, then the
// process ends by the signal itself. A second signal (but SIGPIPE) ends the
// process at once.
//
// This module only catches, answers and ends: it calls neither the file
// services nor the console, so that every part of the platform may ask it.
#pragma once

// Catches the signals (one ignored when the run starts stays ignored, as
// nohup and background jobs expect; an ignored SIGPIPE leaves a broken pipe
// to the output's own error).
void interruption_startup();

// Whether one of the signals has come.
bool stop_requested();

// Ends the process by the signal that came, as its default action does
// (on Windows, with the status of a console program stopped by Ctrl+C).
// Only once the stop's own work is done: see files_stop.
[[noreturn]] void end_by_signal();

// Before a read that may wait (a pipe, a terminal): true once fd has input
// or an end; false when a signal came first or meanwhile, and then the
// caller stops the run (files_stop) instead of reading.
[[nodiscard]] bool wait_for_input(int fd);
