// The USBTMC device model behind umockdev's usbdevfs ioctl emulation: an
// unmodified libusb program (the console, or pyvisa-py through pyusb), run
// under umockdev's preload library, sees a USB Test & Measurement Class
// instrument whose commands are answered by the SCPI simulator.
#pragma once

#include "device_options.h"
#include "trace_reader.h"

#include <umockdev.h>

#include <memory>
#include <optional>
#include <string>

struct UsbtmcIoctlDevice;

// A device as its options describe it, with its place on bus 1: the node
// /dev/bus/usb/001/<devnum> and the port path `port` (sysfs name 1-<port>).
// In-flight URBs of a device unplugged end as the kernel ends them
// (-ESHUTDOWN), every later request on a node opened before fails with
// ENODEV, and the node goes; plugged back in, it gets the next device number.
struct UsbtmcIoctlDeviceOptions : DeviceOptions {
	int devnum = 2;
	// A recorded instrument played back instead of the device model.
	std::shared_ptr<const TraceRecording> replay;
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
