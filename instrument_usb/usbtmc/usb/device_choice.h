// Which attached USBTMC instrument INSTRUMENT_USB_DEVICE names: the devices
// that match its filter, in the stable order of UsbtmcDeviceList, and device
// 0, the first of them. A device is opened only to read its serial number,
// and to be used.
#pragma once

#include "device_filter.h"
#include "usbtmc_devices.h"

#include <optional>
#include <string>
#include <vector>

struct libusb_device;
struct libusb_device_handle;

// What identifies an attached device to a filter.
bool MatchesWithoutSerial(const DeviceFilter &filter, const DeviceIdentity &device);
bool Matches(const DeviceFilter &filter, const DeviceIdentity &device);

// What a session binds itself to once it has opened `device`, so that it
// never serves another: its VID:PID and serial number (or its having
// none), and the port too wherever the serial number cannot tell it apart:
// it has none, a twin with the same VID:PID and serial number is attached,
// or the user chose it by its port. An instrument bound by port that comes
// back on another port is not taken.
DeviceFilter BindingFor(const DeviceIdentity &device, bool twinAttached, bool chosenByPort);

// How many attached devices the filter names. A device whose serial number
// cannot be read (no permission to open it, say) matches no serial number.
// `held`, if given, is a device this process has open, and `heldIdentity`
// what identifies it, serial number and all: it is not opened again (on
// Windows it could not be: WinUSB opens a device once at a time).
int CountMatching(const UsbtmcDeviceList &list, const DeviceFilter &filter, const libusb_device *held = nullptr,
                  const DeviceIdentity *heldIdentity = nullptr);

// Each attached device named the way the filter names devices: its serial
// number ("?" where it cannot be read, "(none)" where it has none), VID:PID, VID:PID:SERIAL or port
// path. For telling a user what a filter that matches none could name.
std::vector<std::string> NamesLike(const UsbtmcDeviceList &list, const DeviceFilter &filter);

// Device 0: the first device the filter names, opened. None when the filter
// names none. Device 0 that cannot be opened is device 0 all the same: the
// console fails on it rather than take another. libusb's error from a
// device that could not be opened on the way is in `openError`, if given.
std::optional<ChosenDevice> ChooseDevice(const UsbtmcDeviceList &list, const DeviceFilter &filter,
                                         int *openError = nullptr);
