#include "libusb_transport.h"

#include "usbtmc_protocol.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

namespace {

constexpr int kMaxPortDepth = 7;  // USB 3: at most 7 tiers of ports

// Where a USBTMC interface of a device is, from its descriptors.
struct UsbtmcInterface {
	std::uint8_t configuration = 0;
	std::uint8_t number = 0;
	std::uint8_t bulkIn = 0;
	std::uint8_t bulkOut = 0;
	std::uint16_t bulkInMaxPacket = 0;
	std::uint16_t bulkOutMaxPacket = 0;
};

bool IsUsbtmc(const libusb_interface_descriptor &descriptor)
{
	return descriptor.bInterfaceClass == usbtmc::kInterfaceClass &&
	        descriptor.bInterfaceSubClass == usbtmc::kInterfaceSubclass &&
	        (descriptor.bInterfaceProtocol == usbtmc::kProtocolUsbtmc ||
	         descriptor.bInterfaceProtocol == usbtmc::kProtocolUsb488);
}

bool FindInConfig(const libusb_config_descriptor &config, UsbtmcInterface &found)
{
	for (int i = 0; i < config.bNumInterfaces; ++i) {
		const libusb_interface &interface = config.interface[i];
		if (interface.num_altsetting < 1)
			continue;
		// The first alternate setting is the one in use: it is never changed.
		const libusb_interface_descriptor &descriptor = interface.altsetting[0];
		if (!IsUsbtmc(descriptor))
			continue;
		UsbtmcInterface candidate;
		candidate.configuration = config.bConfigurationValue;
		candidate.number = descriptor.bInterfaceNumber;
		for (int e = 0; e < descriptor.bNumEndpoints; ++e) {
			const libusb_endpoint_descriptor &endpoint = descriptor.endpoint[e];
			if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
				continue;
			if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
				candidate.bulkIn = endpoint.bEndpointAddress;
				candidate.bulkInMaxPacket = static_cast<std::uint16_t>(endpoint.wMaxPacketSize & 0x7FF);
			} else {
				candidate.bulkOut = endpoint.bEndpointAddress;
				candidate.bulkOutMaxPacket =
				        static_cast<std::uint16_t>(endpoint.wMaxPacketSize & 0x7FF);
			}
		}
		if (candidate.bulkIn != 0 && candidate.bulkOut != 0 && candidate.bulkInMaxPacket != 0 &&
		    candidate.bulkOutMaxPacket != 0) {
			found = candidate;
			return true;
		}
	}
	return false;
}

// Reads the descriptors the system has cached; the device is not opened.
// The active configuration is looked at first; a device whose USBTMC
// interface is in another configuration (or that is unconfigured) is found
// there, and that configuration is set when the device is opened.
bool FindUsbtmcInterface(libusb_device *device, UsbtmcInterface &found)
{
	libusb_config_descriptor *config = nullptr;
	if (libusb_get_active_config_descriptor(device, &config) == LIBUSB_SUCCESS) {
		const bool ok = FindInConfig(*config, found);
		libusb_free_config_descriptor(config);
		if (ok)
			return true;
	}
	libusb_device_descriptor descriptor{};
	if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
		return false;
	for (std::uint8_t i = 0; i < descriptor.bNumConfigurations; ++i) {
		if (libusb_get_config_descriptor(device, i, &config) != LIBUSB_SUCCESS)
			continue;
		const bool ok = FindInConfig(*config, found);
		libusb_free_config_descriptor(config);
		if (ok)
			return true;
	}
	return false;
}

struct Candidate {
	libusb_device *device;
	std::uint8_t bus;
	std::array<std::uint8_t, kMaxPortDepth> ports;
	int depth;
	UsbtmcInterface interface;

	bool operator<(const Candidate &other) const
	{
		if (bus != other.bus)
			return bus < other.bus;
		return std::lexicographical_compare(ports.begin(), ports.begin() + depth, other.ports.begin(),
		                                    other.ports.begin() + other.depth);
	}
};

// The USBTMC devices in the list, sorted. The list keeps them referenced.
std::vector<Candidate> UsbtmcDevices(libusb_device *const *list, ssize_t count)
{
	std::vector<Candidate> candidates;
	for (ssize_t i = 0; i < count; ++i) {
		Candidate candidate{};
		candidate.device = list[i];
		if (!FindUsbtmcInterface(list[i], candidate.interface))
			continue;
		candidate.bus = libusb_get_bus_number(list[i]);
		candidate.depth = std::max(0, libusb_get_port_numbers(list[i], candidate.ports.data(), kMaxPortDepth));
		candidates.push_back(candidate);
	}
	std::sort(candidates.begin(), candidates.end());
	return candidates;
}

UsbStatus StatusOf(int error)
{
	switch (error) {
	case LIBUSB_SUCCESS:
		return UsbStatus::Ok;
	case LIBUSB_ERROR_TIMEOUT:
		return UsbStatus::Timeout;
	case LIBUSB_ERROR_PIPE:
		return UsbStatus::Stall;
	case LIBUSB_ERROR_NO_DEVICE:
	case LIBUSB_ERROR_NOT_FOUND:
		return UsbStatus::NoDevice;
	case LIBUSB_ERROR_OVERFLOW:
		return UsbStatus::Overflow;
	default:
		return UsbStatus::Error;
	}
}

// libusb counts bytes in int: a longer transfer is refused.
bool FitsInt(std::size_t size)
{
	return size <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

int LibusbTransport::CountDevices(libusb_context *context)
{
	libusb_device **list = nullptr;
	const ssize_t count = libusb_get_device_list(context, &list);
	if (count < 0)
		return 0;
	const auto devices = static_cast<int>(UsbtmcDevices(list, count).size());
	libusb_free_device_list(list, 1);
	return devices;
}

std::unique_ptr<LibusbTransport> LibusbTransport::Open(libusb_context *context, int index)
{
	libusb_device **list = nullptr;
	const ssize_t count = libusb_get_device_list(context, &list);
	if (count < 0)
		return nullptr;
	const std::vector<Candidate> devices = UsbtmcDevices(list, count);
	std::unique_ptr<LibusbTransport> transport;
	UsbtmcInterface interface;
	if (index >= 0 && static_cast<std::size_t>(index) < devices.size()) {
		const Candidate &chosen = devices[static_cast<std::size_t>(index)];
		libusb_device_handle *handle = nullptr;
		if (libusb_open(chosen.device, &handle) == LIBUSB_SUCCESS) {
			transport.reset(new LibusbTransport());
			transport->handle_ = handle;
			transport->highSpeed_ = libusb_get_device_speed(chosen.device) >= LIBUSB_SPEED_HIGH;
			interface = chosen.interface;
		}
	}
	libusb_free_device_list(list, 1);
	if (!transport)
		return nullptr;
	transport->interface_ = interface.number;
	transport->bulkIn_ = interface.bulkIn;
	transport->bulkOut_ = interface.bulkOut;
	transport->bulkInMaxPacket_ = interface.bulkInMaxPacket;
	transport->bulkOutMaxPacket_ = interface.bulkOutMaxPacket;

	libusb_device_handle *handle = transport->handle_;
	// A bound kernel driver (usbtmc on Linux) is detached while the interface
	// is claimed; elsewhere libusb says the call is not supported.
	const int detach = libusb_set_auto_detach_kernel_driver(handle, 1);
	if (detach != LIBUSB_SUCCESS && detach != LIBUSB_ERROR_NOT_SUPPORTED)
		return nullptr;
	// Setting a configuration resets the device's state: only when it differs.
	// The alternate setting is left as it is.
	int current = 0;
	if (libusb_get_configuration(handle, &current) != LIBUSB_SUCCESS)
		return nullptr;
	if (current != interface.configuration &&
	    libusb_set_configuration(handle, interface.configuration) != LIBUSB_SUCCESS)
		return nullptr;
	if (libusb_claim_interface(handle, interface.number) != LIBUSB_SUCCESS)
		return nullptr;
	return transport;
}

LibusbTransport::~LibusbTransport()
{
	// The claim is given back when the handle closes; nothing is sent.
	if (handle_ != nullptr)
		libusb_close(handle_);
}

UsbResult LibusbTransport::ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                     std::uint16_t index, unsigned char *data, std::uint16_t length, unsigned timeoutMs)
{
	const int result =
	        libusb_control_transfer(handle_, requestType, request, value, index, data, length, timeoutMs);
	if (result < 0)
		return {StatusOf(result), 0};
	return {UsbStatus::Ok, static_cast<std::size_t>(result)};
}

UsbResult LibusbTransport::BulkOut(const unsigned char *data, std::size_t length, unsigned timeoutMs)
{
	if (!FitsInt(length))
		return {UsbStatus::Error, 0};
	int transferred = 0;
	// libusb takes a non-const buffer for both directions; an OUT transfer
	// only reads it.
	const int result = libusb_bulk_transfer(handle_, bulkOut_, const_cast<unsigned char *>(data),
	                                        static_cast<int>(length), &transferred, timeoutMs);
	return {StatusOf(result), static_cast<std::size_t>(std::max(transferred, 0))};
}

UsbResult LibusbTransport::BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs)
{
	if (!FitsInt(capacity))
		return {UsbStatus::Error, 0};
	int transferred = 0;
	const int result =
	        libusb_bulk_transfer(handle_, bulkIn_, data, static_cast<int>(capacity), &transferred, timeoutMs);
	return {StatusOf(result), static_cast<std::size_t>(std::max(transferred, 0))};
}

UsbStatus LibusbTransport::ClearHalt(Endpoint endpoint)
{
	return StatusOf(libusb_clear_halt(handle_, EndpointAddress(endpoint)));
}

UsbStatus LibusbTransport::ResetDevice()
{
	// libusb restores the configuration and the claimed interface after the
	// reset; NOT_FOUND means the device must be looked up again.
	return StatusOf(libusb_reset_device(handle_));
}
