// Which attached instrument a value of INSTRUMENT_USB_DEVICE names, parsed:
// a serial number, VID:PID, VID:PID:SERIAL or a port path.
#pragma once

#include <cstdint>
#include <string>

// A parsed INSTRUMENT_USB_DEVICE; or, as Kind::Instrument, the one
// instrument a session serves once it has opened it (BindingFor).
struct DeviceFilter {
	// Instrument: this VID:PID with exactly this serial number (none
	// included), and, where portPath is set, on that port.
	enum class Kind { Any, Serial, VidPid, VidPidSerial, PortPath, Instrument };
	Kind kind = Kind::Any;
	std::uint16_t vendor = 0;
	std::uint16_t product = 0;
	std::string serial;
	std::string portPath;

	// The serial number takes opening the device to read.
	bool NeedsSerial() const
	{
		return kind == Kind::Serial || kind == Kind::VidPidSerial || kind == Kind::Instrument;
	}
};

// A setting's value less the blanks around it (null: empty): cmd's
// "set NAME=VALUE & program" keeps the blank before the "&", and nobody
// means one.
std::string SettingText(const char *value);

// The filter a value of INSTRUMENT_USB_DEVICE gives (null: unset). Every
// value is one: what is not VID:PID, VID:PID:SERIAL or a port path is a
// serial number.
DeviceFilter DeviceFilterFrom(const char *value);
