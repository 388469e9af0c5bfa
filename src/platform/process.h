// Process start and end.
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

