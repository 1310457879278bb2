// Dump lines to standard output, one system call a line where the platform
// allows it. One implementation file per platform; CMake picks it.
#pragma once

#include <cstddef>

// Hands on whatever the C library still holds for standard output, so that
// nothing written through it can be overtaken by a line written below.
void FlushPendingOutput();

// Writes one whole line, its newline included, to standard output and lets
// it reach the reader at once. A failure (a closed or full standard output)
// is not reported: what does not get through is lost.
void WriteOutputLine(const char *line, std::size_t size);
