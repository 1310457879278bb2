// Which attached instrument a value of INSTRUMENT_USB_DEVICE names, parsed:
// a serial number, VID:PID, VID:PID:SERIAL or a port path.
#pragma once

#include <cstdint>
#include <string>

// A parsed INSTRUMENT_USB_DEVICE.
struct DeviceFilter {
	enum class Kind { Any, Serial, VidPid, VidPidSerial, PortPath };
	Kind kind = Kind::Any;
	std::uint16_t vendor = 0;
	std::uint16_t product = 0;
	std::string serial;
	std::string portPath;

	// The serial number takes opening the device to read.
	bool NeedsSerial() const { return kind == Kind::Serial || kind == Kind::VidPidSerial; }
};

// The filter a value of INSTRUMENT_USB_DEVICE gives (null: unset). Every
// value is one: what is not VID:PID, VID:PID:SERIAL or a port path is a
// serial number.
DeviceFilter DeviceFilterFrom(const char *value);
