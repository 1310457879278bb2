/*
 * Turns the four variables' raw values into one LibrarySettings, starting from the defaults and
 * replacing only what parses. A bad timeout or reasons value is recorded in `unused` instead of
 * failing. SettingsFrom takes the values as arguments, so it can be run without touching the
 * environment.
 */
#include "library_settings.h"

#include <cstdlib>

namespace {

// Milliseconds from 1 to kLongestTimeoutMs, in decimal digits alone.
bool ParseTimeout(const std::string &text, unsigned &ms)
{
	// Seven characters is the length of 3600000, so strtoul sees at most 9999999 and cannot
	// overflow. The digit test also stops "-5", which strtoul would accept and wrap.
	if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 7)
		return false;
	const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
	if (value < 1 || value > kLongestTimeoutMs)
		return false;
	// Written only on success: the caller passes the setting itself, which must keep its default
	// otherwise.
	ms = static_cast<unsigned>(value);
	return true;
}

}  // namespace

LibrarySettings SettingsFrom(const char *timeout, const char *device, const char *trace, const char *reasons)
{
	LibrarySettings settings;
	const std::string timeoutText = SettingText(timeout);
	if (!timeoutText.empty() && !ParseTimeout(timeoutText, settings.transferTimeoutMs))
		settings.unused.push_back({kTimeoutVariable, timeoutText,
		                           "not a whole number of milliseconds from 1 to " +
		                                   std::to_string(kLongestTimeoutMs) + "; the timeout is " +
		                                   std::to_string(kDefaultTransferTimeoutMs) + " ms"});
	settings.deviceText = SettingText(device);
	settings.device = DeviceFilterFrom(settings.deviceText.c_str());
	if (trace != nullptr)
		settings.traceFile = trace;
	if (reasons != nullptr && *reasons != '\0') {
		const std::string text = reasons;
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
