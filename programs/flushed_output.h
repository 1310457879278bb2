// A companion program's last word on standard output: what it printed
// reached standard output, or the exit status says it did not, so that a
// caller never takes a lost line for success.
#pragma once

// Flushes standard output; returns `status` when all of it was written,
// else says so on standard error, after `program`'s name, and returns
// `outputFailed`.
int Flushed(const char *program, int status, int outputFailed);
