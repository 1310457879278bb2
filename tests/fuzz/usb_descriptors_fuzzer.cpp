// What the library makes of a device's descriptors, as libusb parsed them:
// the configuration it looks for the USBTMC interface in, and the string
// descriptors it shows and matches serial numbers against.
//
// Input: a configuration, byte by byte (the number of interfaces, then for
// each its alternate settings, and for each of those its class, subclass,
// protocol, number, and endpoints: address, attributes, wMaxPacketSize);
// what is left is a string descriptor's text.
//
// Checked: an interface found is a USBTMC one with a bulk IN and a bulk OUT
// endpoint of non-zero packet size; a string ends before any NUL and holds
// no more than it was given.
#include "usbtmc_devices.h"
#include "usbtmc_protocol.h"

#include <libusb.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

class Bytes {
public:
	Bytes(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
	std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
	const std::uint8_t *Rest() const { return data_ + at_; }
	std::size_t Left() const { return at_ < size_ ? size_ - at_ : 0; }

private:
	const std::uint8_t *data_;
	std::size_t size_;
	std::size_t at_ = 0;
};

constexpr std::size_t kMostInterfaces = 4, kMostAlternates = 3, kMostEndpoints = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	Bytes in(data, size);
	// Storage that outlives the descriptors pointing into it.
	std::vector<libusb_interface> interfaces(kMostInterfaces);
	std::vector<libusb_interface_descriptor> settings(kMostInterfaces * kMostAlternates);
	std::vector<libusb_endpoint_descriptor> endpoints(kMostInterfaces * kMostAlternates * kMostEndpoints);
	libusb_config_descriptor config{};
	config.bNumInterfaces = static_cast<std::uint8_t>(in.Next() % (kMostInterfaces + 1));
	config.interface = interfaces.data();
	for (std::size_t i = 0; i < config.bNumInterfaces; ++i) {
		libusb_interface &interface = interfaces[i];
		interface.num_altsetting = static_cast<int>(in.Next() % (kMostAlternates + 1));
		interface.altsetting = &settings[i * kMostAlternates];
		for (std::size_t a = 0; a < static_cast<std::size_t>(interface.num_altsetting); ++a) {
			auto &setting = settings[i * kMostAlternates + a];
			setting.bInterfaceClass = in.Next();
			setting.bInterfaceSubClass = in.Next();
			setting.bInterfaceProtocol = in.Next();
			setting.bInterfaceNumber = in.Next();
			setting.bNumEndpoints = static_cast<std::uint8_t>(in.Next() % (kMostEndpoints + 1));
			setting.endpoint = &endpoints[(i * kMostAlternates + a) * kMostEndpoints];
			for (std::size_t e = 0; e < setting.bNumEndpoints; ++e) {
				auto &endpoint = endpoints[(i * kMostAlternates + a) * kMostEndpoints + e];
				endpoint.bEndpointAddress = in.Next();
				endpoint.bmAttributes = in.Next();
				endpoint.wMaxPacketSize = static_cast<std::uint16_t>(in.Next() | in.Next() << 8);
			}
		}
	}
	UsbtmcInterface found;
	if (FindUsbtmcInterfaceIn(config, found)) {
		if ((found.bulkIn & LIBUSB_ENDPOINT_DIR_MASK) != LIBUSB_ENDPOINT_IN ||
		    (found.bulkOut & LIBUSB_ENDPOINT_DIR_MASK) != LIBUSB_ENDPOINT_OUT || found.bulkInMaxPacket == 0 ||
		    found.bulkOutMaxPacket == 0 || found.bulkInMaxPacket > 0x7FF || found.bulkOutMaxPacket > 0x7FF)
			std::abort();
		bool usbtmc = false;
		for (const auto &setting : settings)
			usbtmc = usbtmc ||
			        (setting.bInterfaceNumber == found.number &&
			         setting.bInterfaceClass == usbtmc::kInterfaceClass &&
			         setting.bInterfaceSubClass == usbtmc::kInterfaceSubclass);
		if (!usbtmc)
			std::abort();
	}

	const std::string text = StringDescriptorText(in.Rest(), static_cast<int>(in.Left()));
	if (text.size() > in.Left() || text.find('\0') != std::string::npos)
		std::abort();
	return 0;
}
