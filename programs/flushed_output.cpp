/*
 * Flushes standard output and also checks its error flag, which still shows an earlier failed
 * write.
 */
#include "flushed_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int Flushed(const char *program, int status, int outputFailed)
{
	if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
		return status;
	std::fprintf(stderr, "%s: standard output cannot be written: %s\n", program, std::strerror(errno));
	return outputFailed;
}
