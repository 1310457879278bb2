/*
 * Puts a message on standard error, behind any pending standard output.
 */
#include "message.h"

#include "standard_output.h"

#include <cstdio>

void ReportMessage(const char *text)
{
	FlushPendingOutput();
	std::fputs(text, stderr);
	std::fflush(stderr);
}
