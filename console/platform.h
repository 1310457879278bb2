// What differs between the platforms the console runs on. One implementation
// file per platform; CMake picks it.
#pragma once

// Readies the process's standard streams for the console.
void PrepareStandardStreams();

// Whether the program must drop a carriage return before a line feed itself,
// because the standard input stream does not (it does in Windows text mode).
bool InputKeepsCrBeforeLf();
