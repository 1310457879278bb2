/*
 * Tests attached devices against a parsed filter in two stages: first what enumeration already
 * gave, then, only where the filter needs it, the serial number, which takes opening the device.
 * Examine runs both stages on one device, and CountMatching and ChooseDevice run Examine down the
 * list. A handle opened on the way is closed again unless the caller asked for it and the device
 * matched.
 */
#include "device_choice.h"

#include <algorithm>
#include <cstdio>

#include <libusb.h>

namespace {

enum class Match { No, Yes, CannotOpen };

// Whether the filter names `device`, opening it only to read its serial
// number, or when `opened` asks for the open handle; on Yes it is there. On
// CannotOpen, libusb's error is in `openError`, if given.
Match Examine(const DeviceFilter &filter, UsbtmcDevice &device, libusb_device_handle **opened, int *openError = nullptr)
{
	// Ruling a device out on its VID:PID or port first keeps devices that cannot match from being
	// opened at all.
	if (!MatchesWithoutSerial(filter, device.identity))
		return Match::No;
	if (!filter.NeedsSerial() && opened == nullptr)
		return Match::Yes;
	libusb_device_handle *handle = nullptr;
	const int error = OpenUsbDevice(device.device, &handle);
	if (error != LIBUSB_SUCCESS) {
		if (openError != nullptr)
			*openError = error;
		// An unread serial number cannot be shown to match, so the search moves on; without one in
		// the filter the device has already matched and stays the choice.
		return filter.NeedsSerial() ? Match::No : Match::CannotOpen;
	}
	if (filter.NeedsSerial()) {
		device.identity.serial = ReadStringDescriptor(handle, device.serialIndex);
		if (!Matches(filter, device.identity)) {
			libusb_close(handle);
			return Match::No;
		}
	}
	if (opened != nullptr)
		*opened = handle;
	else
		libusb_close(handle);
	return Match::Yes;
}

}  // namespace

bool MatchesWithoutSerial(const DeviceFilter &filter, const DeviceIdentity &device)
{
	switch (filter.kind) {
	// For Serial, true only means not ruled out yet: Matches decides once the serial number is
	// read.
	case DeviceFilter::Kind::Any:
	case DeviceFilter::Kind::Serial:
		return true;
	case DeviceFilter::Kind::VidPid:
	case DeviceFilter::Kind::VidPidSerial:
		return filter.vendor == device.vendor && filter.product == device.product;
	case DeviceFilter::Kind::PortPath:
		return filter.portPath == device.portPath;
	case DeviceFilter::Kind::Instrument:
		return filter.vendor == device.vendor && filter.product == device.product &&
		        (filter.portPath.empty() || filter.portPath == device.portPath);
	}
	return false;
}

// Serial numbers as a user types them: letters in either case.
bool SameSerial(const std::string &typed, const std::string &serial)
{
	// Folds ASCII letters alone, whatever the locale: "sim0002" equals "SIM0002", and other bytes
	// must be identical.
	const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
	// The sizes must be compared first, since this std::equal reads as many characters from
	// `serial` as `typed` has.
	return typed.size() == serial.size() &&
	        std::equal(typed.begin(), typed.end(), serial.begin(), [&lower](char a, char b) {
		        return lower(static_cast<unsigned char>(a)) == lower(static_cast<unsigned char>(b));
	        });
}

bool Matches(const DeviceFilter &filter, const DeviceIdentity &device)
{
	if (!MatchesWithoutSerial(filter, device))
		return false;
	// The instrument a session serves: its serial number as it read it, and
	// one without a serial number is never one with.
	if (filter.kind == DeviceFilter::Kind::Instrument)
		return filter.serial == device.serial;
	return !filter.NeedsSerial() || SameSerial(filter.serial, device.serial);
}

DeviceFilter BindingFor(const DeviceIdentity &device, bool twinAttached, bool chosenByPort)
{
	DeviceFilter filter;
	filter.kind = DeviceFilter::Kind::Instrument;
	filter.vendor = device.vendor;
	filter.product = device.product;
	filter.serial = device.serial;
	// An empty portPath lets the instrument return on any port: a unique SIM0001 opened on 1-1 is
	// taken back on 1-3, but not if a twin was attached.
	if (device.serial.empty() || twinAttached || chosenByPort)
		filter.portPath = device.portPath;
	return filter;
}

int CountMatching(const UsbtmcDeviceList &list, const DeviceFilter &filter, const libusb_device *held,
                  const DeviceIdentity *heldIdentity)
{
	int matching = 0;
	// A copy, because Examine writes the serial number it reads into the device's identity.
	for (UsbtmcDevice device : list.Devices()) {
		if (held != nullptr && heldIdentity != nullptr && device.device == held)
			matching += Matches(filter, *heldIdentity) ? 1 : 0;
		else
			matching += Examine(filter, device, nullptr) == Match::Yes ? 1 : 0;
	}
	return matching;
}

std::vector<std::string> NamesLike(const UsbtmcDeviceList &list, const DeviceFilter &filter)
{
	std::vector<std::string> names;
	// Only the filter's kind matters here, not its values, so a device that does not match is
	// listed too.
	for (const UsbtmcDevice &device : list.Devices()) {
		std::string serial = "?";
		if (filter.NeedsSerial()) {
			libusb_device_handle *handle = nullptr;
			if (OpenUsbDevice(device.device, &handle) == LIBUSB_SUCCESS) {
				serial = ReadStringDescriptor(handle, device.serialIndex);
				libusb_close(handle);
				if (serial.empty())
					serial = "(none)";
			}
		}
		switch (filter.kind) {
		case DeviceFilter::Kind::Serial:
			names.push_back(serial);
			break;
		case DeviceFilter::Kind::VidPidSerial:
			names.push_back(VidPidText(device.identity).append(":").append(serial));
			break;
		case DeviceFilter::Kind::VidPid:
			names.push_back(VidPidText(device.identity));
			break;
		case DeviceFilter::Kind::Any:
		case DeviceFilter::Kind::PortPath:
		case DeviceFilter::Kind::Instrument:
			names.push_back(device.identity.portPath);
			break;
		}
	}
	return names;
}

std::optional<ChosenDevice> ChooseDevice(const UsbtmcDeviceList &list, const DeviceFilter &filter, int *openError)
{
	for (UsbtmcDevice device : list.Devices()) {
		libusb_device_handle *handle = nullptr;
		// Passing &handle makes Examine open even a device whose filter needs no serial number.
		switch (Examine(filter, device, &handle, openError)) {
		case Match::No:
			continue;
		case Match::Yes:
		case Match::CannotOpen:
			// The caller now owns the handle, which is null after CannotOpen, so it must be
			// checked before use.
			return ChosenDevice{device, handle};
		}
	}
	return std::nullopt;
}
