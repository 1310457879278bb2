// The console proper: start-up, then one line of input after another.
#pragma once

#include <cstdio>

// Runs the console on the user's lines from `input` (standard input, but for
// tests) and returns the process exit status: 1 when no device is attached,
// 0 when the user ends it with "exit" or "quit" or input ends.
int RunConsole(std::FILE *input);
