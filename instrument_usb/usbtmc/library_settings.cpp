/*
 * Turns the text of the environment variables into a LibrarySettings, with no USB access.
 * SettingsFromEnvironment only fetches the values; SettingsFrom does the work on plain pointers,
 * where null means unset, so it can be run without touching the environment. A timeout or reasons
 * text that cannot be used stops nothing: the setting keeps its default and an entry in `unused`
 * says why. A device text is never refused, since whatever is neither a port path nor hex IDs
 * becomes a serial number.
 */
#include "library_settings.h"

#include <cctype>
#include <cstdlib>

namespace {

bool IsDecimal(const std::string &text)
{
	// The loop alone would accept an empty string, and "1-4." would then pass as a port path.
	if (text.empty())
		return false;
	for (char c : text)
		if (std::isdigit(static_cast<unsigned char>(c)) == 0)
			return false;
	return true;
}

// One to four hex digits.
bool ParseHex16(const std::string &text, std::uint16_t &value)
{
	// Four digits always fit 16 bits, so the cast below loses nothing: "12345" is refused, not cut
	// to 0x2345.
	if (text.empty() || text.size() > 4)
		return false;
	// strtoul by itself would also take leading spaces, a sign or "0x".
	for (char c : text)
		if (std::isxdigit(static_cast<unsigned char>(c)) == 0)
			return false;
	value = static_cast<std::uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
	return true;
}

// BUS-PORT[.PORT]...: decimal numbers.
bool IsPortPath(const std::string &text)
{
	const std::size_t dash = text.find('-');
	if (dash == std::string::npos || !IsDecimal(text.substr(0, dash)))
		return false;
	std::size_t start = dash + 1;
	for (;;) {
		const std::size_t dot = text.find('.', start);
		if (!IsDecimal(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start)))
			return false;
		if (dot == std::string::npos)
			return true;
		start = dot + 1;
	}
}

// Milliseconds from 1 to kLongestTimeoutMs, in decimal digits alone.
bool ParseTimeout(const std::string &text, unsigned &ms)
{
	// Seven digits are enough for 3600000 and cannot overflow unsigned long. Leading zeros count
	// too: "00000300" is refused.
	if (!IsDecimal(text) || text.size() > 7)
		return false;
	const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
	if (value < 1 || value > kLongestTimeoutMs)
		return false;
	ms = static_cast<unsigned>(value);
	return true;
}

}  // namespace

DeviceFilter DeviceFilterFrom(const char *value)
{
	DeviceFilter filter;
	if (value == nullptr || *value == '\0')
		return filter;
	const std::string text = value;
	if (IsPortPath(text)) {
		filter.kind = DeviceFilter::Kind::PortPath;
		filter.portPath = text;
		return filter;
	}
	const std::size_t first = text.find(':');
	if (first != std::string::npos) {
		const std::size_t second = text.find(':', first + 1);
		const std::string product =
		        text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
		if (ParseHex16(text.substr(0, first), filter.vendor) && ParseHex16(product, filter.product)) {
			if (second == std::string::npos) {
				filter.kind = DeviceFilter::Kind::VidPid;
			} else {
				filter.kind = DeviceFilter::Kind::VidPidSerial;
				// Only the first two colons separate; "1209:0001:SIM:2" gives the serial number
				// "SIM:2".
				filter.serial = text.substr(second + 1);
			}
			return filter;
		}
	}
	filter.kind = DeviceFilter::Kind::Serial;
	filter.serial = text;
	return filter;
}

LibrarySettings SettingsFrom(const char *timeout, const char *device, const char *trace, const char *reasons)
{
	LibrarySettings settings;
	// ParseTimeout writes only on success, so a refused text leaves the default in place. An empty
	// one is not reported.
	if (timeout != nullptr && *timeout != '\0' && !ParseTimeout(timeout, settings.transferTimeoutMs))
		settings.unused.push_back({kTimeoutVariable, timeout,
		                           "not a whole number of milliseconds from 1 to " +
		                                   std::to_string(kLongestTimeoutMs) + "; the timeout is " +
		                                   std::to_string(kDefaultTransferTimeoutMs) + " ms"});
	settings.device = DeviceFilterFrom(device);
	if (device != nullptr)
		settings.deviceText = device;
	if (trace != nullptr)
		settings.traceFile = trace;
	if (reasons != nullptr && *reasons != '\0') {
		const std::string text = reasons;
		// The comparison is exact: "OFF" is reported and reasons stay on.
		if (text == "off")
			settings.reasons = false;
		else if (text != "on")
			settings.unused.push_back({kReasonsVariable, text, "neither on nor off; reason lines are on"});
	}
	return settings;
}

LibrarySettings SettingsFromEnvironment()
{
	return SettingsFrom(std::getenv(kTimeoutVariable), std::getenv(kDeviceVariable), std::getenv(kTraceVariable),
	                    std::getenv(kReasonsVariable));
}
