// The USBTMC instruments attached, as libusb describes them, in a stable
// order: bus number, then port path. Reading them opens nothing.
#pragma once

#include "usb_transport.h"

#include <cstdint>
#include <string>
#include <vector>

struct libusb_config_descriptor;
struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

// What identifies an attached device, as far as is known without opening it
// (and its serial number, once read).
struct DeviceIdentity {
	std::string portPath;  // "1-4.2"
	std::uint16_t vendor = 0;
	std::uint16_t product = 0;
	std::string serial;
};

// "1209:0001": a VID:PID as lsusb and INSTRUMENT_USB_DEVICE write it.
std::string VidPidText(std::uint16_t vendor, std::uint16_t product);
inline std::string VidPidText(const DeviceIdentity &device)
{
	return VidPidText(device.vendor, device.product);
}

struct UsbtmcDevice {
	libusb_device *device = nullptr;  // referenced as long as its list lives
	DeviceIdentity identity;  // the serial number is not read here
	std::uint8_t manufacturerIndex = 0;  // string descriptor indexes; 0: none
	std::uint8_t productIndex = 0;
	std::uint8_t serialIndex = 0;
	UsbtmcInterface interface;  // where its USBTMC interface is, from its descriptors
};

// A device chosen to be used, and its handle.
struct ChosenDevice {
	UsbtmcDevice device;
	libusb_device_handle *handle;  // open, and the caller closes it; null when it cannot be opened
};

class UsbtmcDeviceList {
public:
	// Empty when libusb cannot list devices.
	explicit UsbtmcDeviceList(libusb_context *context);
	~UsbtmcDeviceList();
	UsbtmcDeviceList(const UsbtmcDeviceList &) = delete;
	UsbtmcDeviceList &operator=(const UsbtmcDeviceList &) = delete;

	const std::vector<UsbtmcDevice> &Devices() const { return devices_; }

private:
	libusb_device **list_ = nullptr;
	std::vector<UsbtmcDevice> devices_;
};

// The USBTMC interface of a configuration, as libusb parsed it: the first
// FE/03 interface (protocol 0 or 1) with a bulk IN and a bulk OUT endpoint.
bool FindUsbtmcInterfaceIn(const libusb_config_descriptor &config, UsbtmcInterface &found);

// libusb_open, with what it says made the same on every platform: on
// Windows, NOT_FOUND is a composite device none of whose interfaces has a
// driver libusb can use (composite_open), which the user mends as a device
// without WinUSB (NOT_SUPPORTED).
int OpenUsbDevice(libusb_device *device, libusb_device_handle **handle);

// What ConfigurationReachable says, beside libusb's errors, for a USBTMC
// interface in a configuration other than the active one where libusb
// cannot set another (Windows: winusbx_submit_control_transfer never sends
// SET_CONFIGURATION, and says NOT_SUPPORTED, which would read as a missing
// driver).
inline constexpr int kErrorOtherConfiguration = -1000;

// LIBUSB_SUCCESS when the open device's USBTMC interface is in its active
// configuration, or in one that can be made active (everywhere but
// Windows); else kErrorOtherConfiguration, or libusb's error.
int ConfigurationReachable(libusb_device_handle *handle, const UsbtmcInterface &interface);

// A string descriptor of an open device, in ASCII; empty when it has none
// or it cannot be read.
std::string ReadStringDescriptor(libusb_device_handle *handle, std::uint8_t index);
// The text of a string descriptor as libusb gives it in ASCII (`length`
// bytes, or an error when negative): up to its first NUL.
std::string StringDescriptorText(const unsigned char *text, int length);
