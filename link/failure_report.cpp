/*
 * Writes failure messages to standard error with fputs, so percent signs in them print literally.
 */
#include "failure_report.h"

#include <cstdio>

void ReportFailure(const char *message)
{
	std::fflush(stdout);
	std::fputs(message, stderr);
	std::fflush(stderr);
}

void ReportFailureLine(const char *message)
{
	std::fflush(stdout);
	std::fputs(message, stderr);
	std::fputc('\n', stderr);
	std::fflush(stderr);
}
