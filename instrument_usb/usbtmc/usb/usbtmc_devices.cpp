#include "usbtmc_devices.h"

#include "usbtmc_protocol.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

constexpr int kMaxPortDepth = 7;  // USB 3: at most 7 tiers of ports

bool IsUsbtmc(const libusb_interface_descriptor &descriptor)
{
	return descriptor.bInterfaceClass == usbtmc::kInterfaceClass &&
	        descriptor.bInterfaceSubClass == usbtmc::kInterfaceSubclass &&
	        (descriptor.bInterfaceProtocol == usbtmc::kProtocolUsbtmc ||
	         descriptor.bInterfaceProtocol == usbtmc::kProtocolUsb488);
}

}  // namespace

bool FindUsbtmcInterfaceIn(const libusb_config_descriptor &config, UsbtmcInterface &found)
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
		candidate.protocol = descriptor.bInterfaceProtocol;
		for (int e = 0; e < descriptor.bNumEndpoints; ++e) {
			const libusb_endpoint_descriptor &endpoint = descriptor.endpoint[e];
			const int type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
			const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
			if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in) {
				candidate.interruptIn = endpoint.bEndpointAddress;
				candidate.interruptInMaxPacket =
				        static_cast<std::uint16_t>(endpoint.wMaxPacketSize & 0x7FF);
			}
			if (type != LIBUSB_TRANSFER_TYPE_BULK)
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

namespace {

// Reads the descriptors the system has cached; the device is not opened.
// The active configuration is looked at first; a device whose USBTMC
// interface is in another configuration (or that is unconfigured) is found
// there, and that configuration is set when the device is opened.
bool FindUsbtmcInterface(libusb_device *device, UsbtmcInterface &found)
{
	libusb_config_descriptor *config = nullptr;
	if (libusb_get_active_config_descriptor(device, &config) == LIBUSB_SUCCESS) {
		const bool ok = FindUsbtmcInterfaceIn(*config, found);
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
		const bool ok = FindUsbtmcInterfaceIn(*config, found);
		libusb_free_config_descriptor(config);
		if (ok)
			return true;
	}
	return false;
}

std::string PortPath(std::uint8_t bus, const std::uint8_t *ports, int depth)
{
	std::string path = std::to_string(bus) + "-";
	for (int i = 0; i < depth; ++i)
		path += (i > 0 ? "." : "") + std::to_string(ports[i]);
	return path;
}

struct Position {
	std::uint8_t bus = 0;
	std::array<std::uint8_t, kMaxPortDepth> ports{};
	int depth = 0;

	bool operator<(const Position &other) const
	{
		if (bus != other.bus)
			return bus < other.bus;
		return std::lexicographical_compare(ports.begin(), ports.begin() + depth, other.ports.begin(),
		                                    other.ports.begin() + other.depth);
	}
};

}  // namespace

UsbtmcDeviceList::UsbtmcDeviceList(libusb_context *context)
{
	const ssize_t count = libusb_get_device_list(context, &list_);
	if (count < 0) {
		list_ = nullptr;
		return;
	}
	std::vector<std::pair<Position, UsbtmcDevice>> found;
	for (ssize_t i = 0; i < count; ++i) {
		UsbtmcDevice device;
		device.device = list_[i];
		libusb_device_descriptor descriptor{};
		if (!FindUsbtmcInterface(list_[i], device.interface) ||
		    libusb_get_device_descriptor(list_[i], &descriptor) != LIBUSB_SUCCESS)
			continue;
		Position position;
		position.bus = libusb_get_bus_number(list_[i]);
		position.depth = std::max(0, libusb_get_port_numbers(list_[i], position.ports.data(), kMaxPortDepth));
		device.identity.portPath = PortPath(position.bus, position.ports.data(), position.depth);
		device.identity.vendor = descriptor.idVendor;
		device.identity.product = descriptor.idProduct;
		device.manufacturerIndex = descriptor.iManufacturer;
		device.productIndex = descriptor.iProduct;
		device.serialIndex = descriptor.iSerialNumber;
		device.interface.highSpeed = libusb_get_device_speed(list_[i]) >= LIBUSB_SPEED_HIGH;
		found.emplace_back(position, device);
	}
	std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
	for (const auto &entry : found)
		devices_.push_back(entry.second);
}

UsbtmcDeviceList::~UsbtmcDeviceList()
{
	if (list_ != nullptr)
		libusb_free_device_list(list_, 1);
}

int OpenUsbDevice(libusb_device *device, libusb_device_handle **handle)
{
	const int error = libusb_open(device, handle);
#ifdef _WIN32
	if (error == LIBUSB_ERROR_NOT_FOUND)
		return LIBUSB_ERROR_NOT_SUPPORTED;
#endif
	return error;
}

int ConfigurationReachable(libusb_device_handle *handle, const UsbtmcInterface &interface)
{
#ifdef _WIN32
	int current = 0;
	if (const int error = libusb_get_configuration(handle, &current); error != LIBUSB_SUCCESS)
		return error;
	return current == interface.configuration ? LIBUSB_SUCCESS : kErrorOtherConfiguration;
#else
	(void)handle;
	(void)interface;
	return LIBUSB_SUCCESS;
#endif
}

std::string VidPidText(std::uint16_t vendor, std::uint16_t product)
{
	char text[16];
	std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
	return text;
}

std::string ReadStringDescriptor(libusb_device_handle *handle, std::uint8_t index)
{
	if (index == 0)
		return {};
	// In US English first: Windows reads serial numbers so at enumeration,
	// and every device answers it, most whatever their string descriptor 0
	// lists (one request, where libusb's own reader makes two). A device
	// that refuses it answers in the first language that string descriptor
	// 0 lists; one that lists none or stalls string 0 was asked already
	// (libusb's own reader gives up there, and a serial number would go
	// unread).
	constexpr std::uint16_t kUsEnglish = 0x0409;
	unsigned char descriptor[255] = {};
	int got = libusb_get_string_descriptor(handle, index, kUsEnglish, descriptor, sizeof descriptor);
	if (got < 2 || descriptor[1] != LIBUSB_DT_STRING) {
		unsigned char languages[4] = {};
		const int listed = libusb_get_string_descriptor(handle, 0, 0, languages, sizeof languages);
		if (listed < 4 || languages[1] != LIBUSB_DT_STRING)
			return {};
		const auto language = static_cast<std::uint16_t>(languages[2] | languages[3] << 8);
		if (language == kUsEnglish)
			return {};
		got = libusb_get_string_descriptor(handle, index, language, descriptor, sizeof descriptor);
		if (got < 2 || descriptor[1] != LIBUSB_DT_STRING)
			return {};
	}
	// UTF-16LE to ASCII, '?' for what is not ASCII, as libusb gives it.
	unsigned char text[128];
	int length = 0;
	const int end = std::min<int>(got, descriptor[0]);
	for (int at = 2; at + 1 < end && length < static_cast<int>(sizeof text); at += 2)
		text[length++] = descriptor[at + 1] == 0 && descriptor[at] < 0x80 ? descriptor[at] : '?';
	return StringDescriptorText(text, length);
}

std::string StringDescriptorText(const unsigned char *text, int length)
{
	if (text == nullptr || length <= 0)
		return {};
	// Some firmware counts the C string's terminator in the descriptor's
	// length: the string ends at its first NUL.
	const auto *begin = reinterpret_cast<const char *>(text);
	return std::string(begin, std::find(begin, begin + length, '\0'));
}
