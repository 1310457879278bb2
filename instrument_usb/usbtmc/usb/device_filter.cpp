/*
 * Parses a setting's text into a DeviceFilter by trying the strictest form first: port path, then
 * VID:PID with an optional serial number, then a bare serial number. Text that fails one form
 * falls through to the next, so nothing is rejected. DeviceFilterFrom does not trim, so blanks
 * left in would become part of a serial number.
 */
#include "device_filter.h"

#include <cctype>
#include <cstdlib>

namespace {

bool IsDecimal(const std::string &text)
{
	// Refusing empty text is what makes IsPortPath turn down "1-", "-4" and "1-4..2".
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
	if (text.empty() || text.size() > 4)
		return false;
	// strtoul alone would also take a sign, leading blanks or "0x"; four digits at most keep the
	// value within 16 bits.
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

}  // namespace

std::string SettingText(const char *value)
{
	std::string text = value != nullptr ? value : "";
	text.erase(0, text.find_first_not_of(" \t"));
	// For all-blank text the first erase empties it, and npos + 1 wraps to 0 here, which is still
	// a valid position.
	text.erase(text.find_last_not_of(" \t") + 1);
	return text;
}

DeviceFilter DeviceFilterFrom(const char *value)
{
	DeviceFilter filter;
	if (value == nullptr || *value == '\0')
		return filter;
	const std::string text = value;
	// Tried first, so a serial number shaped like "12-34" is taken as a port path.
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
				filter.serial = text.substr(second + 1);
			}
			return filter;
		}
	}
	filter.kind = DeviceFilter::Kind::Serial;
	filter.serial = text;
	return filter;
}
