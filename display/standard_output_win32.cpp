// Windows: standard output stays a text-mode stream, which turns each "\n"
// into CR LF; the whole line goes to it at once and the flush hands it on in
// one write.
#include "standard_output.h"

#include <cstdio>

void FlushPendingOutput()
{
	std::fflush(stdout);
}

void WriteOutputLine(const char *line, std::size_t size)
{
	std::fwrite(line, 1, size, stdout);
	std::fflush(stdout);
}
