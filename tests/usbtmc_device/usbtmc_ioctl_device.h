// A simulated USBTMC instrument behind umockdev's usbdevfs ioctl emulation:
// an unmodified libusb program, run under umockdev's preload library, sees a
// USB Test & Measurement Class device at /dev/bus/usb/001/002 whose commands
// are answered by the same SCPI simulator as the simulator library.
#pragma once

#include <umockdev.h>

#include <string>

struct UsbtmcIoctlDevice;

UsbtmcIoctlDevice *UsbtmcIoctlDeviceNew();
void UsbtmcIoctlDeviceFree(UsbtmcIoctlDevice *device);

// A DEV_DEP_MSG_OUT carrying exactly this command stalls Bulk-OUT, which
// stays halted until the host clears it.
void UsbtmcIoctlDeviceStallOn(UsbtmcIoctlDevice *device, const std::string &command);

bool UsbtmcIoctlDeviceAttach(UsbtmcIoctlDevice *device, UMockdevTestbed *testbed, const char *node, GError **error);

// What the device saw, one line each: commands, control requests, clear-halts.
std::string UsbtmcIoctlDeviceLog(UsbtmcIoctlDevice *device);
