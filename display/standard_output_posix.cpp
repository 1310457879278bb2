// POSIX: each line goes to file descriptor 1 with one write(2), no copy
// through stdio and no separate flush. A write cut short by a signal is
// retried and a short write is completed, so a line is never torn; any other
// failure (EPIPE from a closed pipe, EBADF, ENOSPC) drops the rest of the
// line.
#include "standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

void FlushPendingOutput()
{
	std::fflush(stdout);
}

void WriteOutputLine(const char *line, std::size_t size)
{
	ssize_t first = write(STDOUT_FILENO, line, size);
	if (first == static_cast<ssize_t>(size))
		return;  // as good as always
	if (first > 0) {
		line += first;
		size -= static_cast<std::size_t>(first);
	} else if (errno != EINTR) {
		return;
	}
	while (size > 0) {
		const ssize_t written = write(STDOUT_FILENO, line, size);
		if (written < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		line += written;
		size -= static_cast<std::size_t>(written);
	}
}
