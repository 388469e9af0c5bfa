// Process start and end.
#pragma once

// Prepares the process for a run: raises the open-file limit so that deep
// trees keep their directory handles, sets up the console.
void dos_startup();

// Ends the process: finishes pending file work, flushes output, exits.
[[noreturn]] void dos_exit(int status);
