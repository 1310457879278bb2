// A stand-in for libusb-1.0.dll, for tests under wine only: the libusb
// calls the instrument library makes, with libusb's own signatures, answered
// in process by the USBTMC device model, as libusb 1.0.28's Windows backend
// (WinUSB) would answer them. Wine passes no USB device to a Windows
// program; with this DLL beside them, the zip's programs meet instruments
// all the same.
//
//   INSTRUMENT_USB_STANDIN="--device --personality NAME --packet-size 64 --serial SIM0002 --device ..."
//   INSTRUMENT_USB_STANDIN_LOG=FILE    what the devices saw, a line each
//
// Each --device adds an instrument on bus 1, port 1, 2, ...; its options
// are instrument-sim's on Linux, from the one table (device_options.h),
// each value one word (a command without blanks), with the Windows ones:
// --driver, --second-configuration, --endpoints-not-found and
// --cancelled-reads-report-nothing. An option it does not know ends the
// program that loaded it, with the reason on standard error.
//
// The backend's rules it follows (libusb/os/windows_winusb.c, 1.0.28; each
// checked by libusb_standin_test.cpp):
//
//   what                                 says                   where
//   open, no WinUSB (none, maker's)      NOT_SUPPORTED          winusb_open (CHECK_SUPPORTED_API)
//   open, composite, WinUSB on none      NOT_FOUND              composite_open
//   open, another program has it         ACCESS                 winusbx_open (CreateFile)
//   a second open of an open device      ACCESS                 winusbx_open: WinUSB opens once
//   bulk/interrupt, interface unclaimed  NOT_FOUND              winusbx_submit_bulk_transfer
//   control, no interface claimed        sent (claimed for it)  auto_claim
//   control of more than 4,096 bytes     INVALID_PARAM          MAX_CTRL_BUFFER_LENGTH
//   SET_CONFIGURATION, active / other    SUCCESS unsent /       winusbx_submit_control_transfer
//                                        NOT_SUPPORTED
//   an IN pipe stalls                    PIPE, halt cleared     AUTO_CLEAR_STALL, set in
//                                        by WinUSB              winusbx_claim_interface
//   an interrupt-IN read shorter than    what fits; the rest    ALLOW_PARTIAL_READS, set in
//     the packet                         starts the next read   winusbx_configure_endpoints
//                                        (never OVERFLOW)
//   unplugged: the transfer in flight    NO_DEVICE              the cancelled overlapped I/O
//   unplugged: later transfers on the    IO at once, even once  winusbx_submit_bulk_transfer,
//     old handle                         the device is back     ..._control_transfer (ERROR_BAD_COMMAND)
//   unplugged: clear-halt / reset        NO_DEVICE / SUCCESS    winusbx_clear_halt, winusbx_reset_device
//   unplugged: the device list           leaves it out          windows_get_device_list (SetupAPI)
//   reset                                pipes reset only       winusbx_reset_device (no port reset)
//   kernel driver calls                  NOT_SUPPORTED          no kernel drivers on Windows
//   hotplug                              none                   libusb_has_capability
//   a string in ASCII                    string 0 read first    libusb_get_string_descriptor_ascii
//                                        for its language; IO   (core.c, every platform)
//                                        where it lists none
//
// A transfer the device does not answer waits its timeout out, on Windows'
// own clock.
#include "device_options.h"
#include "simulated_instrument_answers.h"
#include "usbtmc_device_model.h"
#include "usbtmc_protocol.h"

#include <libusb.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#define STANDIN_API extern "C" __declspec(dllexport)

struct libusb_device {
	DeviceOptions options;
	std::uint8_t port = 1;
	std::unique_ptr<SimulatedInstrumentAnswers> instrument;
	std::unique_ptr<UsbtmcDeviceModel> model;
	SteadyClock clock;  // the model's time
	std::size_t logged = 0;
	unsigned powerOns = 0;  // a handle opened before the last power-on reaches nothing
	bool away = false;
	ULONGLONG backAt = 0;  // GetTickCount64() when it is plugged back in; 0: never
	bool unplugDue = false;  // the command to unplug on has just been executed
	int handles = 0;  // open handles: WinUSB opens a device once at a time
	std::size_t bulkInSent = 0;  // bytes sent on Bulk-IN since power-on, for unplugAfterBytes
	ULONGLONG srqAt = 0;  // GetTickCount64() when it requests service; 0: not to come
	// What is left of an interrupt-IN packet a shorter read took the start
	// of: WinUSB keeps it for the next read (ALLOW_PARTIAL_READS).
	std::vector<unsigned char> interruptSurplus;
};

struct libusb_context {
	int users = 0;
};

struct libusb_device_handle {
	libusb_device *device;
	unsigned powerOn;  // the device's power-on it was opened in
	int claimed = -1;
};

namespace {

std::mutex gLock;
std::vector<std::unique_ptr<libusb_device>> gDevices;  // made once, on first use
bool gMade = false;
libusb_context gDefaultContext;

void Log(const std::string &line)
{
	const char *path = std::getenv("INSTRUMENT_USB_STANDIN_LOG");
	if (path == nullptr || *path == '\0')
		return;
	if (std::FILE *file = std::fopen(path, "ab")) {
		std::fprintf(file, "%s\n", line.c_str());
		std::fclose(file);
	}
}

void DeviceLog(const libusb_device &device, const std::string &line)
{
	Log((gDevices.size() > 1 ? std::to_string(device.port) + ": " : std::string()) + line);
}

// What the model logged since the last call, into the log.
void TakeModelLog(libusb_device &device)
{
	for (; device.logged < device.model->log.size(); ++device.logged) {
		const std::string &line = device.model->log[device.logged];
		DeviceLog(device, line);
		if (!device.options.unplugOn.empty() && line == "command \"" + device.options.unplugOn + "\"")
			device.unplugDue = true;
	}
}

// The instrument as it is at power-on.
void PowerOn(libusb_device &device)
{
	const DeviceOptions &options = device.options;
	device.instrument = std::make_unique<SimulatedInstrumentAnswers>(options.serial);
	device.model = std::make_unique<UsbtmcDeviceModel>(*device.instrument, options.personality, options.packetSize,
	                                                   options.serial);
	device.model->clock = &device.clock;
	options.Configure(*device.model);
	device.logged = 0;
	device.bulkInSent = 0;
	device.interruptSurplus.clear();
	device.srqAt = 0;
	if (options.srqAfterMs > 0)
		device.srqAt = GetTickCount64() + static_cast<ULONGLONG>(options.srqAfterMs);
	++device.powerOns;
}

// The cable pulled, once.
void Unplug(libusb_device &device)
{
	device.away = true;
	device.unplugDue = false;
	device.options.unplugOn.clear();
	device.options.unplugDuring.clear();
	device.options.unplugAfterBytes = 0;
	device.backAt =
	        device.options.awayMs >= 0 ? GetTickCount64() + static_cast<ULONGLONG>(device.options.awayMs) : 0;
	DeviceLog(device, "unplugged");
}

// Whether the device is plugged in; one whose time away is over is plugged
// back in, powered on afresh.
bool Present(libusb_device &device)
{
	if (device.away && device.backAt != 0 && GetTickCount64() >= device.backAt) {
		device.away = false;
		PowerOn(device);
		DeviceLog(device, "plugged in");
	}
	return !device.away;
}

// A handle opened before the device was unplugged reaches nothing, even
// once the device is back.
bool Dead(libusb_device_handle &handle)
{
	return !Present(*handle.device) || handle.powerOn != handle.device->powerOns;
}

// A DEV_DEP_MSG_OUT transfer whose message is `command`.
bool Carries(const unsigned char *buffer, std::size_t length, const std::string &command)
{
	return !command.empty() && length >= usbtmc::kHeaderSize + command.size() &&
	        buffer[0] == usbtmc::kDevDepMsgOut &&
	        std::memcmp(buffer + usbtmc::kHeaderSize, command.data(), command.size()) == 0;
}

void MakeDevices()
{
	if (gMade)
		return;
	gMade = true;
	const char *text = std::getenv("INSTRUMENT_USB_STANDIN");
	std::vector<std::string> words;
	std::stringstream stream(text != nullptr ? text : "");
	for (std::string word; stream >> word;)
		words.push_back(word);
	ParsedDevices parsed;
	if (!ParseDeviceOptions(words, kOnWindows, parsed) || parsed.next < words.size()) {
		// A test that describes its devices wrongly fails at once.
		std::fprintf(stderr, "libusb stand-in: INSTRUMENT_USB_STANDIN: %s\n",
		             !parsed.error.empty() ? parsed.error.c_str()
		                                   : ("unknown option " + words[parsed.next]).c_str());
		std::exit(2);
	}
	for (const DeviceOptions &options : parsed.devices) {
		auto device = std::make_unique<libusb_device>();
		device->options = options;
		device->port = static_cast<std::uint8_t>(gDevices.size() + 1);
		PowerOn(*device);
		gDevices.push_back(std::move(device));
	}
}

// What libusb_open says for the driver Windows bound. winusb_open: a device
// whose driver is not WinUSB (none, or its maker's) has no open
// (NOT_SUPPORTED); composite_open: a composite device none of whose
// interfaces has WinUSB, NOT_FOUND; winusbx_open: one another program has
// open, ACCESS.
int OpenRefusal(DeviceOptions::Driver driver)
{
	using Driver = DeviceOptions::Driver;
	switch (driver) {
	case Driver::WinUsb:
		return LIBUSB_SUCCESS;
	case Driver::None:
	case Driver::Other:
		return LIBUSB_ERROR_NOT_SUPPORTED;
	case Driver::CompositeNone:
		return LIBUSB_ERROR_NOT_FOUND;
	case Driver::Denied:
		return LIBUSB_ERROR_ACCESS;
	}
	return LIBUSB_SUCCESS;
}

// A transfer the device leaves unanswered takes its timeout (0: libusb's
// "for ever", which the library never asks for; a second here).
int WaitOut(unsigned timeoutMs)
{
	Sleep(timeoutMs == 0 ? 1000 : timeoutMs);
	return LIBUSB_ERROR_TIMEOUT;
}

int Outcome(UsbtmcDeviceModel::Outcome outcome, unsigned timeoutMs)
{
	switch (outcome) {
	case UsbtmcDeviceModel::Outcome::Ok:
		return LIBUSB_SUCCESS;
	case UsbtmcDeviceModel::Outcome::Stall:
		return LIBUSB_ERROR_PIPE;
	case UsbtmcDeviceModel::Outcome::Overflow:
		return LIBUSB_ERROR_OVERFLOW;
	case UsbtmcDeviceModel::Outcome::Nak:
		break;
	}
	return WaitOut(timeoutMs);
}

// The configuration descriptor the model presents, as libusb parses it.
struct Configuration {
	libusb_config_descriptor config{};
	std::vector<libusb_interface> interfaces;
	std::vector<libusb_interface_descriptor> settings;
	std::vector<libusb_endpoint_descriptor> endpoints;
};

libusb_endpoint_descriptor Endpoint(std::uint8_t address, std::uint8_t type, std::size_t packet, std::uint8_t interval)
{
	libusb_endpoint_descriptor endpoint{};
	endpoint.bLength = LIBUSB_DT_ENDPOINT_SIZE;
	endpoint.bDescriptorType = LIBUSB_DT_ENDPOINT;
	endpoint.bEndpointAddress = address;
	endpoint.bmAttributes = type;
	endpoint.wMaxPacketSize = static_cast<std::uint16_t>(packet);
	endpoint.bInterval = interval;
	return endpoint;
}

// The value of the configuration its USBTMC interface is in; the active
// one is the first it lists, which holds a vendor interface alone where the
// USBTMC interface is in the second.
std::uint8_t UsbtmcConfiguration(const libusb_device &device)
{
	return device.model->personality() == Personality::OddDescriptors || device.options.secondConfiguration ? 2 : 1;
}

std::uint8_t ActiveConfiguration(const libusb_device &device)
{
	return device.options.secondConfiguration ? 1 : UsbtmcConfiguration(device);
}

// A configuration with one vendor-specific interface and no endpoints.
Configuration *DescribeVendorOnly(std::uint8_t value)
{
	auto *made = new Configuration;
	libusb_interface_descriptor vendor{};
	vendor.bLength = LIBUSB_DT_INTERFACE_SIZE;
	vendor.bDescriptorType = LIBUSB_DT_INTERFACE;
	vendor.bInterfaceClass = 0xFF;
	made->settings.push_back(vendor);
	made->interfaces.push_back(libusb_interface{made->settings.data(), 1});
	made->config.bLength = LIBUSB_DT_CONFIG_SIZE;
	made->config.bDescriptorType = LIBUSB_DT_CONFIG;
	made->config.bNumInterfaces = 1;
	made->config.bConfigurationValue = value;
	made->config.bmAttributes = 0x80;
	made->config.MaxPower = 50;
	made->config.interface = made->interfaces.data();
	return made;
}

Configuration *Describe(const libusb_device &device)
{
	const UsbtmcDeviceModel &model = *device.model;
	const bool odd = model.personality() == Personality::OddDescriptors;
	auto *made = new Configuration;
	made->endpoints.reserve(3);
	made->endpoints.push_back(
	        Endpoint(model.BulkOutAddress(), LIBUSB_TRANSFER_TYPE_BULK, model.MaxPacketSize(), 0));
	made->endpoints.push_back(Endpoint(model.BulkInAddress(), LIBUSB_TRANSFER_TYPE_BULK, model.MaxPacketSize(), 0));
	if (model.HasInterruptIn())
		made->endpoints.push_back(
		        Endpoint(UsbtmcDeviceModel::kInterruptInAddress, LIBUSB_TRANSFER_TYPE_INTERRUPT,
		                 UsbtmcDeviceModel::kInterruptInMaxPacket, model.HighSpeed() ? 8 : 10));
	libusb_interface_descriptor usbtmc{};
	usbtmc.bLength = LIBUSB_DT_INTERFACE_SIZE;
	usbtmc.bDescriptorType = LIBUSB_DT_INTERFACE;
	usbtmc.bInterfaceNumber = model.InterfaceNumber();
	usbtmc.bNumEndpoints = static_cast<std::uint8_t>(made->endpoints.size());
	usbtmc.bInterfaceClass = usbtmc::kInterfaceClass;
	usbtmc.bInterfaceSubClass = usbtmc::kInterfaceSubclass;
	usbtmc.bInterfaceProtocol = model.Usb488() ? usbtmc::kProtocolUsb488 : usbtmc::kProtocolUsbtmc;
	usbtmc.endpoint = made->endpoints.data();
	made->settings.push_back(usbtmc);
	if (odd) {  // a vendor interface listed after the USBTMC one, with the lower number
		libusb_interface_descriptor vendor{};
		vendor.bLength = LIBUSB_DT_INTERFACE_SIZE;
		vendor.bDescriptorType = LIBUSB_DT_INTERFACE;
		vendor.bInterfaceClass = 0xFF;
		made->settings.push_back(vendor);
	}
	for (const libusb_interface_descriptor &setting : made->settings)
		made->interfaces.push_back(libusb_interface{&setting, 1});
	made->config.bLength = LIBUSB_DT_CONFIG_SIZE;
	made->config.bDescriptorType = LIBUSB_DT_CONFIG;
	made->config.bNumInterfaces = static_cast<std::uint8_t>(made->interfaces.size());
	made->config.bConfigurationValue = UsbtmcConfiguration(device);
	made->config.bmAttributes = 0x80;
	made->config.MaxPower = 50;
	made->config.interface = made->interfaces.data();
	return made;
}

// One interrupt-IN read: what is left of the last packet, or the next
// packet, as much of it as fits (WinUSB keeps the rest for the next read);
// none when the device has nothing to send.
std::optional<std::size_t> InterruptIn(libusb_device &device, unsigned char *data, std::size_t size)
{
	if (device.srqAt != 0 && GetTickCount64() >= device.srqAt) {
		device.srqAt = 0;
		device.model->RequestService();
	}
	std::vector<unsigned char> &surplus = device.interruptSurplus;
	if (surplus.empty()) {
		unsigned char packet[UsbtmcDeviceModel::kInterruptInMaxPacket];
		const UsbtmcDeviceModel::Transfer transfer = device.model->InterruptIn(packet, sizeof packet);
		if (transfer.outcome != UsbtmcDeviceModel::Outcome::Ok)
			return std::nullopt;
		surplus.assign(packet, packet + transfer.length);
	}
	const std::size_t taken = std::min(size, surplus.size());
	std::copy_n(surplus.begin(), taken, data);
	surplus.erase(surplus.begin(), surplus.begin() + static_cast<std::ptrdiff_t>(taken));
	return taken;
}

int Bulk(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length, int *transferred,
         unsigned timeoutMs, bool interrupt)
{
	std::lock_guard<std::mutex> guard(gLock);
	libusb_device &device = *handle->device;
	if (transferred != nullptr)
		*transferred = 0;
	if (Dead(*handle))
		return LIBUSB_ERROR_IO;
	if (device.options.endpointsNotFound || handle->claimed < 0)
		return LIBUSB_ERROR_NOT_FOUND;
	UsbtmcDeviceModel &model = *device.model;
	int sent = 0;
	int result = LIBUSB_SUCCESS;
	auto size = static_cast<std::size_t>(std::max(length, 0));
	const bool out = (endpoint & LIBUSB_ENDPOINT_IN) == 0;
	// Unplugged during a reply: the read has what came before.
	const std::size_t unplugAt = device.options.unplugAfterBytes;
	const bool cut = !interrupt && !out && unplugAt > 0 && unplugAt - std::min(device.bulkInSent, unplugAt) < size;
	if (cut)
		size = unplugAt - std::min(device.bulkInSent, unplugAt);
	if (!interrupt && out && Carries(data, size, device.options.unplugDuring)) {
		Unplug(device);  // the command is in flight: it ends with the device
		return LIBUSB_ERROR_NO_DEVICE;
	}
	if (interrupt) {
		const std::optional<std::size_t> taken = InterruptIn(device, data, size);
		sent = static_cast<int>(taken.value_or(0));
		result = taken ? LIBUSB_SUCCESS : WaitOut(timeoutMs);
	} else if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
		const UsbtmcDeviceModel::Outcome outcome = model.BulkOut(data, size);
		sent = outcome == UsbtmcDeviceModel::Outcome::Ok ? length : 0;
		result = Outcome(outcome, timeoutMs);
	} else {
		const UsbtmcDeviceModel::Transfer transfer = model.BulkIn(data, size);
		sent = static_cast<int>(transfer.length);
		device.bulkInSent += transfer.length;
		if (cut && transfer.outcome != UsbtmcDeviceModel::Outcome::Nak) {
			TakeModelLog(device);
			Unplug(device);
			if (transferred != nullptr)
				*transferred = sent;
			return LIBUSB_ERROR_NO_DEVICE;
		}
		result = Outcome(transfer.outcome, timeoutMs);
		if (result == LIBUSB_ERROR_TIMEOUT && device.options.cancelledReadsReportNothing)
			sent = 0;  // the bytes that came are lost with the count
	}
	// libusb sets AUTO_CLEAR_STALL on every pipe (winusbx_claim_interface);
	// WinUSB applies it to IN pipes only: it clears their halt itself, and
	// the read still fails as a stall.
	if (result == LIBUSB_ERROR_PIPE && !out)
		model.ClearHalt(endpoint);
	TakeModelLog(device);
	if (device.unplugDue)
		Unplug(device);  // the command done, the device idle
	if (transferred != nullptr)
		*transferred = sent;
	return result;
}

}  // namespace

STANDIN_API int LIBUSB_CALL libusb_init(libusb_context **context)
{
	std::lock_guard<std::mutex> guard(gLock);
	MakeDevices();
	libusb_context *made = context != nullptr ? new libusb_context : &gDefaultContext;
	++made->users;
	if (context != nullptr)
		*context = made;
	return LIBUSB_SUCCESS;
}

STANDIN_API int LIBUSB_CALL libusb_has_capability(uint32_t capability)
{
	// libusb's Windows backend has no hotplug.
	return capability == LIBUSB_CAP_HAS_HOTPLUG ? 0 : 1;
}

STANDIN_API void LIBUSB_CALL libusb_exit(libusb_context *context)
{
	Log("exit");
	if (context != nullptr && context != &gDefaultContext)
		delete context;
}

STANDIN_API ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *, libusb_device ***list)
{
	std::lock_guard<std::mutex> guard(gLock);
	auto **made = new libusb_device *[gDevices.size() + 1];
	std::size_t listed = 0;
	for (const std::unique_ptr<libusb_device> &device : gDevices)
		if (Present(*device))
			made[listed++] = device.get();
	made[listed] = nullptr;
	*list = made;
	return static_cast<ssize_t>(listed);
}

STANDIN_API void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int)
{
	delete[] list;
}

STANDIN_API int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *device, libusb_device_descriptor *descriptor)
{
	const bool odd = device->model->personality() == Personality::OddDescriptors;
	const std::uint8_t firstString = odd ? 4 : 1;
	*descriptor = libusb_device_descriptor{};
	descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
	descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
	descriptor->bcdUSB = 0x0200;
	descriptor->bMaxPacketSize0 = 64;
	descriptor->idVendor = UsbtmcDeviceModel::kVendorId;
	descriptor->idProduct = UsbtmcDeviceModel::kProductId;
	descriptor->bcdDevice = 0x0100;
	descriptor->iManufacturer = firstString;
	descriptor->iProduct = static_cast<std::uint8_t>(firstString + 1);
	descriptor->iSerialNumber = static_cast<std::uint8_t>(firstString + 2);
	descriptor->bNumConfigurations = device->options.secondConfiguration ? 2 : 1;
	return LIBUSB_SUCCESS;
}

STANDIN_API int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *device, uint8_t index,
                                                         libusb_config_descriptor **config)
{
	const bool second = device->options.secondConfiguration;
	if (index > (second ? 1 : 0))
		return LIBUSB_ERROR_NOT_FOUND;
	*config = second && index == 0 ? &DescribeVendorOnly(1)->config : &Describe(*device)->config;
	return LIBUSB_SUCCESS;
}

STANDIN_API int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *device,
                                                                libusb_config_descriptor **config)
{
	return libusb_get_config_descriptor(device, 0, config);
}

STANDIN_API void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor *config)
{
	// The descriptor is the first member of what Describe made.
	delete reinterpret_cast<Configuration *>(config);
}

STANDIN_API uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *)
{
	return 1;
}

STANDIN_API int LIBUSB_CALL libusb_get_port_numbers(libusb_device *device, uint8_t *ports, int length)
{
	if (length < 1)
		return LIBUSB_ERROR_OVERFLOW;
	ports[0] = device->port;
	return 1;
}

STANDIN_API int LIBUSB_CALL libusb_get_device_speed(libusb_device *device)
{
	return device->model->HighSpeed() ? LIBUSB_SPEED_HIGH : LIBUSB_SPEED_FULL;
}

STANDIN_API int LIBUSB_CALL libusb_open(libusb_device *device, libusb_device_handle **handle)
{
	std::lock_guard<std::mutex> guard(gLock);
	if (!Present(*device))
		return LIBUSB_ERROR_NO_DEVICE;
	if (const int refused = OpenRefusal(device->options.driver); refused != LIBUSB_SUCCESS)
		return refused;
	if (device->handles > 0)
		return LIBUSB_ERROR_ACCESS;
	++device->handles;
	*handle = new libusb_device_handle{device, device->powerOns};
	return LIBUSB_SUCCESS;
}

STANDIN_API void LIBUSB_CALL libusb_close(libusb_device_handle *handle)
{
	if (handle == nullptr)
		return;
	Log(handle->claimed >= 0 ? "close, interface still claimed" : "close");
	{
		std::lock_guard<std::mutex> guard(gLock);
		--handle->device->handles;
	}
	delete handle;
}

STANDIN_API int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *, int)
{
	return LIBUSB_ERROR_NOT_SUPPORTED;  // no kernel drivers on Windows
}

STANDIN_API int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *, int)
{
	return LIBUSB_ERROR_NOT_SUPPORTED;
}

STANDIN_API int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *handle, int *configuration)
{
	*configuration = ActiveConfiguration(*handle->device);
	return LIBUSB_SUCCESS;
}

STANDIN_API int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *handle, int configuration)
{
	int active = 0;
	libusb_get_configuration(handle, &active);
	return configuration == active ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_SUPPORTED;
}

STANDIN_API int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *handle, int number)
{
	if (number != handle->device->model->InterfaceNumber())
		return LIBUSB_ERROR_NOT_FOUND;
	handle->claimed = number;
	Log("claim");
	return LIBUSB_SUCCESS;
}

STANDIN_API int LIBUSB_CALL libusb_release_interface(libusb_device_handle *handle, int number)
{
	if (number != handle->claimed)
		return LIBUSB_ERROR_NOT_FOUND;
	handle->claimed = -1;
	Log("release");
	return LIBUSB_SUCCESS;
}

STANDIN_API int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *handle, unsigned char endpoint)
{
	std::lock_guard<std::mutex> guard(gLock);
	if (Dead(*handle))
		return LIBUSB_ERROR_NO_DEVICE;
	if (handle->device->options.endpointsNotFound)
		return LIBUSB_ERROR_NOT_FOUND;
	handle->device->model->ClearHalt(endpoint);
	TakeModelLog(*handle->device);
	return LIBUSB_SUCCESS;
}

STANDIN_API int LIBUSB_CALL libusb_reset_device(libusb_device_handle *handle)
{
	// WinUSB has no port reset: libusb resets each pipe of the claimed
	// interface (abort and WinUsb_ResetPipe), which clears their halts.
	std::lock_guard<std::mutex> guard(gLock);
	if (Dead(*handle))
		return LIBUSB_SUCCESS;  // the pipes of a device that is gone: nothing to reset
	UsbtmcDeviceModel &model = *handle->device->model;
	Log("reset: pipes reset");
	model.ClearHalt(model.BulkOutAddress());
	model.ClearHalt(model.BulkInAddress());
	TakeModelLog(*handle->device);
	return LIBUSB_SUCCESS;
}

STANDIN_API int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *handle, uint8_t requestType, uint8_t request,
                                                    uint16_t value, uint16_t index, unsigned char *data,
                                                    uint16_t length, unsigned int timeoutMs)
{
	if (length > 4096)  // MAX_CTRL_BUFFER_LENGTH
		return LIBUSB_ERROR_INVALID_PARAM;
	std::lock_guard<std::mutex> guard(gLock);
	if (Dead(*handle))
		return LIBUSB_ERROR_IO;
	const UsbtmcDeviceModel::Transfer transfer =
	        handle->device->model->Control(requestType, request, value, index, data, length);
	TakeModelLog(*handle->device);
	const int result = Outcome(transfer.outcome, timeoutMs);
	return result == LIBUSB_SUCCESS ? static_cast<int>(transfer.length) : result;
}

STANDIN_API int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint,
                                                 unsigned char *data, int length, int *transferred,
                                                 unsigned int timeoutMs)
{
	return Bulk(handle, endpoint, data, length, transferred, timeoutMs, false);
}

STANDIN_API int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *handle, unsigned char endpoint,
                                                      unsigned char *data, int length, int *transferred,
                                                      unsigned int timeoutMs)
{
	return Bulk(handle, endpoint, data, length, transferred, timeoutMs, true);
}

STANDIN_API int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index,
                                                               unsigned char *text, int length)
{
	if (index == 0 || length <= 0)
		return LIBUSB_ERROR_INVALID_PARAM;
	// As libusb does: the first language that string 0 lists, and an error
	// where it lists none or cannot be read.
	unsigned char languages[4] = {};
	const int listed = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
	                                           LIBUSB_DT_STRING << 8, 0, languages, sizeof languages, 1000);
	if (listed < 0)
		return listed;
	if (listed < 4)
		return LIBUSB_ERROR_IO;
	unsigned char descriptor[255] = {};
	const int got = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
	                                        static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | index),
	                                        static_cast<uint16_t>(languages[2] | languages[3] << 8), descriptor,
	                                        sizeof descriptor, 1000);
	if (got < 0)
		return got;
	if (got < 2 || descriptor[1] != LIBUSB_DT_STRING || descriptor[0] > got)
		return LIBUSB_ERROR_IO;
	int out = 0;
	for (int at = 2; at + 1 < descriptor[0] && out < length - 1; at += 2)
		text[out++] = descriptor[at + 1] == 0 && descriptor[at] < 0x80 ? descriptor[at] : '?';
	text[out] = 0;
	return out;
}

STANDIN_API const char *LIBUSB_CALL libusb_strerror(int error)
{
	switch (error) {
	case LIBUSB_SUCCESS:
		return "Success";
	case LIBUSB_ERROR_IO:
		return "Input/Output Error";
	case LIBUSB_ERROR_ACCESS:
		return "Access denied (insufficient permissions)";
	case LIBUSB_ERROR_NOT_FOUND:
		return "Entity not found";
	case LIBUSB_ERROR_BUSY:
		return "Resource busy";
	case LIBUSB_ERROR_TIMEOUT:
		return "Operation timed out";
	case LIBUSB_ERROR_NOT_SUPPORTED:
		return "Operation not supported or unimplemented on this platform";
	default:
		return "Other error";
	}
}
