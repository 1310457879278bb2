// Which attached USBTMC instrument INSTRUMENT_USB_DEVICE names: the devices
// that match its filter, in the stable order of UsbtmcDeviceList, and device
// 0, the first of them. A device is opened only to read its serial number,
// and to be used.
#pragma once

#include "library_settings.h"
#include "usbtmc_devices.h"

#include <optional>

struct libusb_device_handle;

// What identifies an attached device to a filter.
bool MatchesWithoutSerial(const DeviceFilter &filter, const DeviceIdentity &device);
bool Matches(const DeviceFilter &filter, const DeviceIdentity &device);

// How many attached devices the filter names. A device whose serial number
// cannot be read (no permission to open it, say) matches no serial number.
int CountMatching(const UsbtmcDeviceList &list, const DeviceFilter &filter);

struct ChosenDevice {
	libusb_device_handle *handle;  // open; the caller closes it
	UsbtmcDevice device;
};

// Opens device 0: the first device the filter names. None when there is
// none, or when it cannot be opened (device 0 is that device all the same;
// libusb's error in `openError`, if given).
std::optional<ChosenDevice> ChooseDevice(const UsbtmcDeviceList &list, const DeviceFilter &filter,
                                         int *openError = nullptr);
