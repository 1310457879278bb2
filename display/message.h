// The program's messages on standard error: "no devices", "write usb
// failed\n" and "read usb failed\n", each written exactly as given.
#pragma once

// Writes `text` on standard error and flushes it. Pending standard output is
// flushed first, so that on a shared console everything appears in the order
// in which it was written.
void ReportMessage(const char *text);
