// instrument-list: the USBTMC instruments attached, one line each, and what
// to put in INSTRUMENT_USB_DEVICE to choose one for instrument-console.
//
//   $ instrument-list
//   1-1  1209:0001  instrument-console project | Simulated USBTMC Instrument | SIM0001  INSTRUMENT_USB_DEVICE=SIM0001
//
// Where a device cannot be opened, the line says why instead of its strings.
// Two lines after them show the library's settings in force: which
// instrument is device 0 for the console, and the transfer timeout:
//
//   device 0: 1-1  (INSTRUMENT_USB_DEVICE unset: the first)
//   timeout: 5000 ms  (INSTRUMENT_USB_TIMEOUT_MS unset)
//
// A setting that cannot be used, or that names no instrument, is also said
// on standard error: the console cannot say it (its standard error carries
// its own three messages only). Exit status: 0 with at least one instrument,
// 1 with none, 2 on a bad argument or when standard output cannot be written. It sends nothing to any instrument and
// detaches no driver.
#include "device_choice.h"
#include "failure_reasons.h"
#include "flushed_output.h"
#include "library_settings.h"
#include "shown_text.h"
#include "trace_file.h"
#include "usbtmc_devices.h"

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kExitListed = 0;
constexpr int kExitNone = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutput = 2;  // standard output cannot be written
constexpr char kProgram[] = "instrument-list";

constexpr char kUsage[] = "usage: instrument-list\n"
                          "Lists the USB Test & Measurement Class instruments attached, one a line: where\n"
                          "each is plugged (bus-port), its VID:PID, manufacturer, product and serial\n"
                          "number, and the INSTRUMENT_USB_DEVICE value that makes instrument-console use\n"
                          "it; then which one the settings choose, and the timeout in force. See\n"
                          "instrument-list(1) and instrument-console(1).\n";

struct Listed {
	UsbtmcDevice device;
	std::string manufacturer, product, serial;
	bool opened = false;
	std::string problem;  // why it cannot be used, or a note
};

Listed Inspect(const UsbtmcDevice &device)
{
	Listed listed{device, {}, {}, {}, false, {}};
	libusb_device_handle *handle = nullptr;
	const int opened = OpenUsbDevice(device.device, &handle);
	if (opened != LIBUSB_SUCCESS) {
		listed.problem = OpenProblem(opened);
		return listed;
	}
	listed.opened = true;
	listed.manufacturer = ReadStringDescriptor(handle, device.manufacturerIndex);
	listed.product = ReadStringDescriptor(handle, device.productIndex);
	listed.serial = ReadStringDescriptor(handle, device.serialIndex);
	listed.device.identity.serial = listed.serial;
	const int interface = device.interface.number;
	if (const int reachable = ConfigurationReachable(handle, device.interface); reachable != LIBUSB_SUCCESS) {
		listed.problem = OpenProblem(reachable);
	} else if (libusb_kernel_driver_active(handle, interface) == 1) {
		listed.problem = "bound to the kernel usbtmc driver: it will be detached";
	} else {
		// Claimed by another program through usbfs: our claim would fail.
		const int claimed = libusb_claim_interface(handle, interface);
		if (claimed == LIBUSB_ERROR_BUSY)
			listed.problem = OpenProblem(claimed);
		else if (claimed == LIBUSB_SUCCESS)
			libusb_release_interface(handle, interface);
	}
	libusb_close(handle);
	return listed;
}

// The other instruments with this one's VID:PID and serial number: its
// twins, which only the port tells apart (a maker that gives every unit the
// same serial number, or a placeholder).
std::vector<const Listed *> Twins(const Listed &listed, const std::vector<Listed> &all)
{
	std::vector<const Listed *> twins;
	if (listed.serial.empty())
		return twins;
	for (const Listed &other : all) {
		const DeviceIdentity &a = listed.device.identity, &b = other.device.identity;
		if (&other != &listed && other.serial == listed.serial && a.vendor == b.vendor &&
		    a.product == b.product)
			twins.push_back(&other);
	}
	return twins;
}

// The shortest INSTRUMENT_USB_DEVICE value that names this device alone: its
// serial number, or VID:PID with it, or where it is plugged. A serial number
// that could not be typed as it is shown (control bytes, say) is not offered.
std::string Choice(const Listed &listed, const std::vector<Listed> &all)
{
	const DeviceIdentity &identity = listed.device.identity;
	const bool typable =
	        ShownText(listed.serial) == listed.serial && listed.serial.find_first_of(" \t") == std::string::npos;
	if (!listed.serial.empty() && typable && Twins(listed, all).empty()) {
		int sameSerial = 0;
		for (const Listed &other : all)
			sameSerial += other.serial == listed.serial ? 1 : 0;
		if (sameSerial == 1 && DeviceFilterFrom(listed.serial.c_str()).kind == DeviceFilter::Kind::Serial)
			return listed.serial;
		return VidPidText(identity) + ":" + listed.serial;
	}
	return identity.portPath;
}

// "twin of 1-2" for an instrument whose VID:PID and serial number another
// shares; empty for the others.
std::string TwinNote(const Listed &listed, const std::vector<Listed> &all)
{
	const std::vector<const Listed *> twins = Twins(listed, all);
	if (twins.empty())
		return {};
	std::string note = "twin of ";
	for (std::size_t i = 0; i < twins.size(); ++i)
		note += (i == 0 ? "" : ", ") + twins[i]->device.identity.portPath;
	return note + ": the same serial number; only the port tells them apart";
}

// "NAME=VALUE", or "NAME unset" (empty counts as unset).
std::string VariableAsSet(const char *name)
{
	const char *value = std::getenv(name);
	if (value == nullptr || *value == '\0')
		return std::string(name) + " unset";
	return std::string(name) + "=" + ShownText(value);
}

// The settings in force, on standard output, and what cannot be used of
// them, on standard error.
// `deviceZero`: where the instrument that the library takes for device 0 is
// plugged; empty when the settings name none.
void ShowSettings(const LibrarySettings &settings, const std::string &deviceZero, bool anyAttached)
{
	const bool any = settings.device.kind == DeviceFilter::Kind::Any;
	std::printf("device 0: %s  (%s%s)\n", !deviceZero.empty() ? deviceZero.c_str() : "none",
	            VariableAsSet(kDeviceVariable).c_str(), any ? ": the first" : "");
	std::printf("timeout: %u ms  (%s)\n", settings.transferTimeoutMs, VariableAsSet(kTimeoutVariable).c_str());
	const std::string traceProblem = TraceFile::Problem(settings.traceFile);
	if (settings.traceFile.empty())
		std::printf("trace: off  (%s)\n", VariableAsSet(kTraceVariable).c_str());
	else if (traceProblem.empty())
		std::printf("trace: appended to %s  (%s)\n", ShownText(settings.traceFile).c_str(),
		            VariableAsSet(kTraceVariable).c_str());
	else
		std::printf("trace: off  (%s: %s)\n", VariableAsSet(kTraceVariable).c_str(), traceProblem.c_str());
	std::fflush(stdout);
	if (!traceProblem.empty())
		std::fprintf(stderr, "instrument-list: %s is not used: %s, so there is no trace\n",
		             VariableAsSet(kTraceVariable).c_str(), traceProblem.c_str());
	if (deviceZero.empty() && anyAttached)
		std::fprintf(stderr,
		             "instrument-list: %s names none of the instruments attached: instrument-console says "
		             "\"no devices\"\n",
		             VariableAsSet(kDeviceVariable).c_str());
	for (const UnusedSetting &unused : settings.unused)
		std::fprintf(stderr, "instrument-list: %s\n", UnusedSettingReason(unused).c_str());
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc > 1) {
		if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
			std::fputs(kUsage, stdout);
			return Flushed(kProgram, kExitListed, kExitOutput);
		}
		std::fprintf(stderr, "instrument-list: unknown argument %s (it takes none)\n",
		             ShownText(argv[1]).c_str());
		return kExitUsage;
	}
	libusb_context *context = nullptr;
	if (libusb_init(&context) != LIBUSB_SUCCESS) {
		std::fputs("instrument-list: no USB access here (libusb cannot start)\n", stderr);
		return kExitNone;
	}
	const LibrarySettings settings = SettingsFromEnvironment();
	std::vector<Listed> all;
	std::string deviceZero;
	{
		UsbtmcDeviceList list(context);
		for (const UsbtmcDevice &device : list.Devices())
			all.push_back(Inspect(device));
		for (const Listed &listed : all) {
			const DeviceIdentity &identity = listed.device.identity;
			std::string line = identity.portPath + "  " + VidPidText(identity) + "  ";
			if (listed.opened)
				line += ShownText(listed.manufacturer) + " | " + ShownText(listed.product) + " | " +
				        (listed.serial.empty() ? "(no serial number)" : ShownText(listed.serial));
			else
				line += "(" + listed.problem + ")";
			line += "  INSTRUMENT_USB_DEVICE=" + Choice(listed, all);
			if (const std::string twin = TwinNote(listed, all); !twin.empty())
				line += "  (" + twin + ")";
			if (listed.opened && !listed.problem.empty())
				line += "  (" + listed.problem + ")";
			std::puts(line.c_str());
		}
		// The library's own choice, as the console will make it.
		if (const std::optional<ChosenDevice> chosen = ChooseDevice(list, settings.device)) {
			deviceZero = chosen->device.identity.portPath;
			if (chosen->handle != nullptr)
				libusb_close(chosen->handle);
		}
	}
	libusb_exit(context);
	if (all.empty()) {
		std::fputs("instrument-list: no USBTMC instruments attached\n", stderr);
		return Flushed(kProgram, kExitNone, kExitOutput);
	}
	ShowSettings(settings, deviceZero, !all.empty());
	return Flushed(kProgram, kExitListed, kExitOutput);
}
