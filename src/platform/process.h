// Process start, end, and the stop in order.
#pragma once

// The command driver's entry (src/cmd/main.cpp). The platform's start-up
// calls it with the argument vector, on a stack as deep as the host allows
// (the walk recurses once per directory level); it ends the process itself.
namespace kavrin {
int main(int argc, char** argv);
}

// Prepares the process for a run: raises the open-file limit so that deep
// trees keep their directory handles, sets up the console.
void dos_startup();

// Ends the process: finishes pending file work, flushes output, exits. The
// status becomes 1 when standard output could not be written.
[[noreturn]] void dos_exit(int status);

// Stops the run in order once a signal or console event has come (see
// interruption.h): every directory put back (files_finish), standard output
// flushed with the lines owed already written into it, then the process ends
// by the signal itself. Called from whichever thread runs the walk, where a
// service finds the stop requested.
[[noreturn]] void dos_stop();
