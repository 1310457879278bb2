#include "platform.h"

#include <csignal>

void PrepareStandardStreams()
{
	// A closed standard output must fail writes quietly rather than end the
	// process: the dump ignores write failures, and the user's later lines
	// still go to the instrument.
	std::signal(SIGPIPE, SIG_IGN);
}

bool InputKeepsCrBeforeLf()
{
	return true;
}
