// One simulated instrument as a bench describes it: the device model's
// settings and the events around it (unplugged, held, late), read from
// options such as "--device --personality clear-hangs --serial SIM0002".
//
// The table of options is the one place they are named, parsed and
// described: instrument-sim reads them from its command line, the Windows
// libusb stand-in from an environment variable, and --help prints the
// table. Each host serves the options it can: the device node's mode is
// Linux's, a driver other than WinUSB is Windows'.
#pragma once

#include "usbtmc_device_model.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct DeviceOptions {
	Personality personality = Personality::Textbook;
	std::size_t packetSize = 512;  // 512 (high speed) or 64 (full speed)
	std::string serial = "SIM0001";  // empty: it has none
	// Plugged back in as another instrument with this serial number (empty:
	// none), on the same port; unset: itself.
	std::optional<std::string> serialOnReturn;
	std::string port;  // its port path on bus 1; empty: its place among the devices
	std::string languages;  // UsbtmcDeviceModel::languages
	std::string stallOn;  // UsbtmcDeviceModel::stallOn
	unsigned lacks = 0;  // UsbtmcDeviceModel::Lack bits
	// A reply of this many bytes that an earlier program asked for and never
	// read waits on Bulk-IN (0: none).
	std::size_t staleReply = 0;
	// It requests service (SRQ) this long after it is powered on: 0 at
	// once, negative never.
	int srqAfterMs = -1;
	std::size_t notificationBytes = 2;  // UsbtmcDeviceModel::notificationBytes
	unsigned busyMs = 1000;  // UsbtmcDeviceModel::busyMs
	unsigned lateStatusMs = 0;  // UsbtmcDeviceModel::lateStatusMs
	int zlps = -1;  // UsbtmcDeviceModel::boundaryZlpsLeft
	bool stallNextRead = false;  // its first Bulk-IN read stalls
	// Unplugged once, at one point of a session: right after it executes
	// this command (idle), while it takes this command (in flight), or once
	// it has sent this many bytes on Bulk-IN (during a reply). After
	// `awayMs` it is plugged back in, powered on afresh (negative: never).
	std::string unplugOn;
	std::string unplugDuring;
	std::size_t unplugAfterBytes = 0;
	int awayMs = 300;

	// Linux: who has the USBTMC interface when the program starts, and the
	// device node's permissions.
	enum class Holder { KernelDriver, Nobody, OtherProgram };
	Holder holder = Holder::KernelDriver;
	unsigned nodeMode = 0666;

	// Windows: the driver bound to it, and how WinUSB departs from what it
	// should do.
	enum class Driver { WinUsb, None, Other, CompositeNone, Denied };
	Driver driver = Driver::WinUsb;
	bool secondConfiguration = false;  // its USBTMC interface is in configuration 2, of 2
	bool endpointsNotFound = false;  // every transfer and clear-halt says NOT_FOUND
	bool cancelledReadsReportNothing = false;  // a read that times out reports 0 bytes

	// Gives a model just powered on the settings it takes from here.
	void Configure(UsbtmcDeviceModel &model) const;
};

// Which program serves an option.
enum DeviceOptionHost : unsigned {
	kOnLinux = 1,  // instrument-sim
	kOnWindows = 2,  // the libusb stand-in
	kOnBoth = kOnLinux | kOnWindows,
};

struct DeviceOption {
	const char *name;  // "--serial"
	const char *value;  // what it takes, for --help ("TEXT"); nullptr: none
	const char *help;
	unsigned hosts;  // DeviceOptionHost bits
	// Sets the option from its value: the error, or empty.
	std::string (*set)(DeviceOptions &device, const std::string &value);
};

std::span<const DeviceOption> DeviceOptionTable();

struct ParsedDevices {
	std::vector<DeviceOptions> devices;
	std::size_t next = 0;  // the word to read next
	std::string error;  // what was wrong, said for a person; empty: none
};

// Reads "--device" and the options after it, for as many devices as there
// are, from words[parsed.next] up to the first word that is neither, which
// parsed.next is then. A program's own options may come between: it takes
// them and calls this again. False, with parsed.error, on a wrong option.
bool ParseDeviceOptions(const std::vector<std::string> &words, unsigned host, ParsedDevices &parsed);

// The options `host` serves, the personalities and what a device may lack,
// as --help lists them.
std::string DeviceOptionsHelp(unsigned host);
