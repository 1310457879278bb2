// The console proper: start-up, then one line of input after another.
#pragma once

// Runs the console and returns the process exit status: 1 when no device is
// attached, 0 when the user ends it with "exit" or "quit" or input ends.
int RunConsole();
