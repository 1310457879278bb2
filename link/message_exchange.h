// Instrument link: every message the program exchanges with the instrument.
//
// Each message sent carries a tag from a running 32-bit counter, starting at
// 1. A command uses one tag; a query uses two (its command and its reply
// request) and, when its reply is read, skips a third that is never sent.
// Failures are reported on standard error; nothing is returned to the caller.
#pragma once

#include <cstdint>

// Sends a NUL-terminated text as one command message; reads nothing back.
void SendCommand(const char *text);

// Sends a text as SendCommand does and, if that worked, reads and prints the
// reply (ReadReply).
void SendQuery(const char *text);

// Sends a reply request, reads one reply into the reply buffer and dumps it.
void ReadReply();
