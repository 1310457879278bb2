#include "platform.h"

void PrepareStandardStreams()
{
	// Nothing to do: Windows has no SIGPIPE, and the streams stay in text mode.
}

bool InputKeepsCrBeforeLf()
{
	// Text mode already turns CR LF into LF; dropping another CR would eat
	// one the user typed.
	return false;
}
