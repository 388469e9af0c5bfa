// Process start and end.
#pragma once

// Prepares the process for a run: raises the open-file limit so that deep
// trees keep their directory handles, sets up the console.
void dos_startup();

// Ends the process: finishes pending file work, flushes output, exits. The
// status becomes 1 when standard output could not be written.
[[noreturn]] void dos_exit(int status);
