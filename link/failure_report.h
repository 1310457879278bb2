// The program's messages on standard error.
#pragma once

// Writes `message` on standard error and flushes it. Pending standard output
// is flushed first, so that on a shared console everything appears in the
// order in which it was written.
void ReportFailure(const char *message);

// The same with a newline after the message.
void ReportFailureLine(const char *message);
