// Inside the platform layer only: SIGINT, SIGTERM, SIGHUP, SIGQUIT and
// SIGPIPE stop a run in order. The handler only notes the signal; the file
// services look at the note before each visit and before a directory's own
// change, and work ahead of the walk before each call it makes, and stop
// there: no new removal or change, every line owed for what is gone written
// out, every directory opened up put back, then the process ends by the
// signal itself. A second signal (but SIGPIPE) ends the process at once.
#pragma once

// Catches the signals (one ignored when the run starts stays ignored, as
// nohup and background jobs expect; an ignored SIGPIPE leaves a broken pipe
// to the output's own error).
void interruption_startup();

// Whether one of the signals has come.
bool stop_requested();

// Stops in order, as above: directories put back, standard output flushed,
// then the signal's own default action ends the process. Called from
// whichever thread runs the walk.
[[noreturn]] void stop_run();

// Before a read that may wait (a pipe, a terminal): returns once fd has
// input or an end, or stops the run when a signal comes meanwhile.
void wait_for_input_or_stop(int fd);
