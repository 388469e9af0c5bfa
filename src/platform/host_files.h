// Inside the platform layer only: the file services' start, end and shared lookups.
#pragma once

// Notes the open-file limit the walk may use for directory handles.
void files_startup();

// Closes every directory still held, putting back the permissions of
// directories opened up for removals. An attribute change still held for a
// removal that never came is not made.
void files_finish();

// Stops the run in order once a signal or console event has come (see
// interruption.h): every directory put back (files_finish), standard output
// flushed with the lines owed already written into it, then the process ends
// by the signal itself. Called from whichever thread runs the walk, where a
// service or a wait for input finds the stop requested. The stop belongs to
// the file services, which hold what must be put back: nothing below them is
// called back for it.
[[noreturn]] void files_stop();

// Ends everything as files_finish does and forgets all state: the declared
// run, the typed spelling, what the planner knows. For tests.
void files_reset();

// Opens the file a DOS path names, for reading (following a symbolic link, as
// reading a file does), without waiting for a FIFO's writer. Returns a
// descriptor, or -1 with error_code.
int open_for_reading(const char* path);
