#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

void PrepareStandardStreams()
{
	// A standard stream closed at start is opened on /dev/null first: else
	// the next file opened (libusb's eventfd, the terminal) would take its
	// number, and dump lines would go into it.
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
			open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
	// A closed standard output must fail writes quietly rather than end the
	// process: the dump ignores write failures, and the user's later lines
	// still go to the instrument.
	std::signal(SIGPIPE, SIG_IGN);
}

bool InputKeepsCrBeforeLf()
{
	return true;
}
