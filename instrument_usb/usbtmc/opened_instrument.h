// The instrument the settings choose, opened for a session: its claimed
// USBTMC interface, the wire trace where one is asked for, and the session
// on them, with the settings' timeouts. The library and instrument-control
// open it the same way.
#pragma once

#include "library_settings.h"
#include "libusb_transport.h"
#include "session_clock.h"
#include "tracing_transport.h"
#include "usbtmc_session.h"

#include <memory>

struct libusb_context;

class OpenedInstrument {
public:
	// Null when the settings choose no instrument (`error`, if given:
	// LIBUSB_ERROR_NOT_FOUND), when the one they choose cannot be opened
	// (libusb's error: LIBUSB_ERROR_ACCESS, or NOT_SUPPORTED where Windows
	// has no WinUSB driver bound to it), or when its interface cannot be
	// claimed (LIBUSB_ERROR_BUSY, another program has it).
	static std::unique_ptr<OpenedInstrument> Open(libusb_context *context, const LibrarySettings &settings,
	                                              SessionClock &clock, int *error = nullptr);

	UsbtmcSession &Session() { return *session_; }

private:
	OpenedInstrument() = default;

	// Declared in the order they are made: the session goes first.
	std::unique_ptr<LibusbTransport> transport_;
	std::unique_ptr<TracingTransport> trace_;
	std::unique_ptr<UsbtmcSession> session_;
};
