// What the USBTMC library takes from its environment (the console itself
// reads none):
//
//   INSTRUMENT_USB_TIMEOUT_MS  the transfer timeout T, 1 to 3,600,000 ms; the
//                              recovery budget scales with it. Absent, empty
//                              or invalid: the build's default.
//   INSTRUMENT_USB_DEVICE      which attached USBTMC instrument is device 0:
//                                SERIAL           its serial number string
//                                VID:PID          e.g. 1209:0001 (hex)
//                                VID:PID:SERIAL   both
//                                BUS-PORT[.PORT]  where it is plugged, e.g. 1-4.2
//                              the first match in the stable order (bus, then
//                              port path). Absent or empty: the first of all.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char kTimeoutVariable[] = "INSTRUMENT_USB_TIMEOUT_MS";
inline constexpr char kDeviceVariable[] = "INSTRUMENT_USB_DEVICE";
inline constexpr unsigned kLongestTimeoutMs = 3600000;  // an hour

// The timeout a value of INSTRUMENT_USB_TIMEOUT_MS gives (null: unset).
unsigned TransferTimeoutFrom(const char *value, unsigned buildDefault);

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

// The filter a value of INSTRUMENT_USB_DEVICE gives (null: unset).
DeviceFilter DeviceFilterFrom(const char *value);

// What identifies an attached device, as far as is known without opening it
// (and its serial number, once read).
struct DeviceIdentity {
	std::string portPath;  // "1-4.2"
	std::uint16_t vendor = 0;
	std::uint16_t product = 0;
	std::string serial;
};

// Whether the device matches, leaving the serial number out of it.
bool MatchesWithoutSerial(const DeviceFilter &filter, const DeviceIdentity &device);
// Whether the device matches, its serial number included.
bool Matches(const DeviceFilter &filter, const DeviceIdentity &device);
