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
struct libusb_device;

// What Open says, beside libusb's errors, when the instrument a session is
// bound to by its serial number alone is found again with a twin attached
// (another with its VID:PID and serial number): which is its own cannot be
// told, and neither is taken.
inline constexpr int kErrorTwins = -1001;

class OpenedInstrument {
public:
	// Null when `filter` names no instrument (`error`, if given:
	// LIBUSB_ERROR_NOT_FOUND), when the one it names cannot be opened
	// (libusb's error: LIBUSB_ERROR_ACCESS, or NOT_SUPPORTED where Windows
	// has no WinUSB driver bound to it), or when its interface cannot be
	// claimed (LIBUSB_ERROR_BUSY, another program has it), or when `filter`
	// is a binding by serial number alone that a twin now shares
	// (kErrorTwins). The settings give the timeouts and the trace.
	static std::unique_ptr<OpenedInstrument> Open(libusb_context *context, const LibrarySettings &settings,
	                                              const DeviceFilter &filter, SessionClock &clock,
	                                              int *error = nullptr);
	// The instrument the settings' filter chooses.
	static std::unique_ptr<OpenedInstrument> Open(libusb_context *context, const LibrarySettings &settings,
	                                              SessionClock &clock, int *error = nullptr)
	{
		return Open(context, settings, settings.device, clock, error);
	}

	UsbtmcSession &Session() { return *session_; }
	// The filter that finds this instrument again once it has been away,
	// and no other (BindingFor, with what was attached at open; the filter
	// it was opened with, where that was already one).
	DeviceFilter Identity() const;
	// The device the handle is open on, and what identifies it.
	const libusb_device *Device() const { return device_; }
	const DeviceIdentity &Identification() const { return deviceIdentity_; }
	// Whether the system still lists the device this handle was opened on.
	// An instrument switched off and on again is listed anew, as another
	// device: the old handle reaches nothing. Only asked where libusb keeps
	// its device list up to date by hotplug events, so that asking costs no
	// bus scan; elsewhere the answer is yes, and a transfer tells.
	bool StillAttached(libusb_context *context) const;

private:
	OpenedInstrument() = default;

	DeviceIdentity deviceIdentity_;
	DeviceFilter binding_;
	libusb_device *device_ = nullptr;  // referenced by the open handle as long as it is open
	// Declared in the order they are made: the session goes first.
	std::unique_ptr<LibusbTransport> transport_;
	std::unique_ptr<TracingTransport> trace_;
	std::unique_ptr<UsbtmcSession> session_;
};
