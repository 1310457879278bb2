// The library's settings as the environment gives them: any text in
// INSTRUMENT_USB_TIMEOUT_MS and INSTRUMENT_USB_DEVICE.
//
// Input: the timeout's value, a NUL, the device's value (no NUL: the device
// variable is unset).
//
// Checked: the timeout in force is always one the library can use, a value
// is either used or named as unused, and the device filter keeps what it
// was given.
#include "library_settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string input(reinterpret_cast<const char *>(data), size);
	const std::size_t nul = input.find('\0');
	const std::string timeout = input.substr(0, nul);
	const bool deviceSet = nul != std::string::npos;
	const std::string device = deviceSet ? input.substr(nul + 1) : std::string();
	const LibrarySettings settings = SettingsFrom(timeout.c_str(), deviceSet ? device.c_str() : nullptr);

	if (settings.transferTimeoutMs < 1 || settings.transferTimeoutMs > kLongestTimeoutMs)
		std::abort();
	const bool used = settings.unused.empty();
	if (!used && (settings.transferTimeoutMs != kDefaultTransferTimeoutMs || timeout.empty()))
		std::abort();
	// A value used is the number it reads as, blanks around it aside.
	const bool blank = timeout.find_first_not_of(" \t") == std::string::npos;
	if (used && !blank && std::strtoul(timeout.c_str(), nullptr, 10) != settings.transferTimeoutMs)
		std::abort();

	// The device's text up to a NUL, as the environment would hold it, less
	// the blanks around it.
	std::string text = device.substr(0, device.find('\0'));
	text.erase(0, text.find_first_not_of(" \t"));
	text.erase(text.find_last_not_of(" \t") + 1);
	const DeviceFilter &filter = settings.device;
	switch (filter.kind) {
	case DeviceFilter::Kind::Any:
		if (!text.empty())
			std::abort();
		break;
	case DeviceFilter::Kind::Serial:
		if (filter.serial != text)
			std::abort();
		break;
	case DeviceFilter::Kind::PortPath:
		if (filter.portPath != text)
			std::abort();
		break;
	case DeviceFilter::Kind::Instrument:  // a session's binding, never a setting
		std::abort();
	case DeviceFilter::Kind::VidPid:
	case DeviceFilter::Kind::VidPidSerial:
		if (text.size() < filter.serial.size() ||
		    text.compare(text.size() - filter.serial.size(), std::string::npos, filter.serial) != 0)
			std::abort();
		break;
	}
	return 0;
}
