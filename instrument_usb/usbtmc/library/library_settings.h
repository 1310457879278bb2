// What the USBTMC library takes from its environment, read here and nowhere
// else (the console itself reads none):
//
//   INSTRUMENT_USB_TIMEOUT_MS  the transfer timeout T, 1 to 3,600,000 ms;
//                              the recovery budget scales with it. Absent or
//                              empty: 5,000 ms.
//   INSTRUMENT_USB_DEVICE      which attached USBTMC instrument is device 0:
//                                SERIAL           its serial number string
//                                VID:PID          e.g. 1209:0001 (hex)
//                                VID:PID:SERIAL   both
//                                BUS-PORT[.PORT]  where it is plugged, e.g. 1-4.2
//                              the first match in the stable order (bus, then
//                              port path). Absent or empty: the first of all.
//   INSTRUMENT_USB_TRACE       a file the wire trace is appended to
//                              (tracing_transport.h). Absent or empty, or a
//                              file that cannot be opened: no trace.
//   INSTRUMENT_USB_REASONS     "off": the library writes no reason lines on
//                              standard error (reason_lines.h), for scripts
//                              that compare it. Absent, empty or "on": it
//                              does.
//
// A value that cannot be used leaves the default in force; the settings
// keep why, and instrument-list shows it.
#pragma once

#include "device_filter.h"

#include <string>
#include <vector>

inline constexpr char kTimeoutVariable[] = "INSTRUMENT_USB_TIMEOUT_MS";
inline constexpr char kDeviceVariable[] = "INSTRUMENT_USB_DEVICE";
inline constexpr char kTraceVariable[] = "INSTRUMENT_USB_TRACE";
inline constexpr char kReasonsVariable[] = "INSTRUMENT_USB_REASONS";
inline constexpr unsigned kDefaultTransferTimeoutMs = 5000;
inline constexpr unsigned kLongestTimeoutMs = 3600000;  // an hour

// A variable that is set but cannot be used, and why.
struct UnusedSetting {
	std::string variable;
	std::string value;
	std::string reason;  // what a usable value is, and what is in force instead
};

struct LibrarySettings {
	unsigned transferTimeoutMs = kDefaultTransferTimeoutMs;
	DeviceFilter device;
	std::string deviceText;  // INSTRUMENT_USB_DEVICE as it was set, to name it back
	std::string traceFile;  // empty: no trace
	bool reasons = true;
	std::vector<UnusedSetting> unused;
};

// The settings that these values of the variables give (null: unset).
LibrarySettings SettingsFrom(const char *timeout, const char *device, const char *trace = nullptr,
                             const char *reasons = nullptr);
// The settings of this process's environment.
LibrarySettings SettingsFromEnvironment();
