// The USBTMC device model behind umockdev's usbdevfs ioctl emulation: an
// unmodified libusb program (the console, or pyvisa-py through pyusb), run
// under umockdev's preload library, sees a USB Test & Measurement Class
// instrument whose commands are answered by the SCPI simulator.
#pragma once

#include "usbtmc_device_model.h"

#include <umockdev.h>

#include <optional>
#include <string>

struct UsbtmcIoctlDevice;

struct UsbtmcIoctlDeviceOptions {
	Personality personality = Personality::Textbook;
	std::size_t packetSize = 512;
	std::string serial = "SIM0001";  // empty: it has none
	// Plugged back in as another instrument with this serial number (empty:
	// none), on the same port; unset: itself.
	std::optional<std::string> serialOnReturn;
	unsigned busyMs = 1000;  // UsbtmcDeviceModel::busyMs
	unsigned lateStatusMs = 0;  // UsbtmcDeviceModel::lateStatusMs
	int devnum = 2;  // /dev/bus/usb/001/<devnum>
	std::string port = "1";  // the device's port path on bus 1: sysfs name 1-<port>
	std::string stallOn;  // a command that stalls Bulk-OUT
	std::string languages;  // what string descriptor 0 lists (UsbtmcDeviceModel::languages)
	unsigned lacks = 0;  // UsbtmcDeviceModel::Lack bits
	// A reply of this many bytes that an earlier program asked for and never
	// read waits on Bulk-IN (0: none).
	std::size_t staleReply = 0;
	// It requests service (SRQ) this long after it is powered on: 0 at
	// once, negative never.
	int srqAfterMs = -1;
	std::size_t notificationBytes = 2;  // UsbtmcDeviceModel::notificationBytes
	// Who has the USBTMC interface when the program starts.
	enum class Holder { KernelDriver, Nobody, OtherProgram };
	Holder holder = Holder::KernelDriver;
	unsigned nodeMode = 0666;  // permissions of the device node
	// Unplugged once, at one point of a session: right after it executes
	// this command (idle), while it takes this command (in flight), or once
	// it has sent this many bytes on Bulk-IN (during a reply). In-flight
	// URBs end as the kernel ends them (-ESHUTDOWN), every later request on
	// a node opened before fails with ENODEV, and the node goes. After
	// `awayMs` it is plugged back in, powered on afresh, with the next
	// device number on the bus (negative: never).
	std::string unplugOn;
	std::string unplugDuring;
	std::size_t unplugAfterBytes = 0;
	int awayMs = 300;
};

UsbtmcIoctlDevice *UsbtmcIoctlDeviceNew(const UsbtmcIoctlDeviceOptions &options);
void UsbtmcIoctlDeviceFree(UsbtmcIoctlDevice *device);

// Adds the device's sysfs and udev description to the testbed and answers
// the ioctls made on its node. The testbed is kept, to unplug the device
// from it and plug it back in.
bool UsbtmcIoctlDeviceAttach(UsbtmcIoctlDevice *device, UMockdevTestbed *testbed, GError **error);

// Gives the device node its permissions, once the testbed is complete.
bool UsbtmcIoctlDeviceSetNodeMode(UsbtmcIoctlDevice *device, UMockdevTestbed *testbed);

// What the device saw, one line each: claims, commands, class requests,
// clear-halts, resets.
std::string UsbtmcIoctlDeviceLog(UsbtmcIoctlDevice *device);
