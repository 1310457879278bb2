/*
 * Builds the raw descriptor bytes a simulated USB device shows its host: the device descriptor
 * followed by one configuration, and string descriptors apart from these. The layout chooses the
 * addresses, packet sizes and optional parts, while the lengths and counts inside the bytes are
 * kept in step with them here.
 */
#include "simulated_usb_device.h"

#include "usbtmc_protocol.h"

namespace {

constexpr std::uint8_t kDescriptorTypeString = 3;
constexpr std::uint8_t kBulk = 2, kInterrupt = 3;

void Put16(std::vector<unsigned char> &out, unsigned value)
{
	// Low byte first, as USB has it: 0x0409 becomes 09 04.
	out.push_back(static_cast<unsigned char>(value & 0xFF));
	out.push_back(static_cast<unsigned char>(value >> 8));
}

void Endpoint(std::vector<unsigned char> &out, std::uint8_t address, std::uint8_t type, std::size_t packet,
              std::uint8_t interval)
{
	out.insert(out.end(), {7, 5, address, type});
	Put16(out, static_cast<unsigned>(packet));
	out.push_back(interval);
}

}  // namespace

std::vector<unsigned char> UsbtmcDescriptors(const UsbtmcDescriptorLayout &layout)
{
	std::vector<unsigned char> out = {18, 1};
	Put16(out, 0x0200);  // bcdUSB
	out.insert(out.end(), {0, 0, 0, 64});  // class in the interface; 64-byte control endpoint
	Put16(out, layout.vendor);
	Put16(out, layout.product);
	Put16(out, 0x0100);  // bcdDevice
	const std::uint8_t first = layout.firstString;
	// String indexes run on from the first, so 1 gives 1, 2 and 3; index 0 says there is no
	// serial.
	out.insert(out.end(),
	           {first, static_cast<unsigned char>(first + 1),
	            static_cast<unsigned char>(layout.hasSerial ? first + 2 : 0), 1});

	// Built apart because the configuration header, which goes before them, holds the total
	// length: 9 + 9 + 7 + 7 = 32 bytes with two endpoints, 39 with the interrupt one.
	std::vector<unsigned char> interfaces;
	const bool interrupt = layout.interruptIn != 0;
	interfaces.insert(interfaces.end(),
	                  {9, 4, layout.interfaceNumber, 0, static_cast<unsigned char>(interrupt ? 3 : 2),
	                   usbtmc::kInterfaceClass, usbtmc::kInterfaceSubclass, layout.protocol, 0});
	Endpoint(interfaces, layout.bulkOut, kBulk, layout.bulkPacket, 0);
	Endpoint(interfaces, layout.bulkIn, kBulk, layout.bulkPacket, 0);
	// The interval is an exponent at high speed, 2^7 microframes or 16 ms, but plain milliseconds
	// at full speed.
	if (interrupt)
		Endpoint(interfaces, layout.interruptIn, kInterrupt, layout.interruptPacket, layout.highSpeed ? 8 : 10);
	// Its number is fixed at 0, so the USBTMC interface must have another.
	if (layout.vendorInterfaceFirst)
		interfaces.insert(interfaces.end(), {9, 4, 0, 0, 0, 0xFF, 0, 0, 0});

	const unsigned char interfaceCount = layout.vendorInterfaceFirst ? 2 : 1;
	out.insert(out.end(), {9, 2});
	Put16(out, static_cast<unsigned>(9 + interfaces.size()));
	out.insert(out.end(), {interfaceCount, layout.configuration, 0, 0x80, 50});
	out.insert(out.end(), interfaces.begin(), interfaces.end());
	return out;
}

std::vector<unsigned char> StringDescriptorOf(const std::string &text)
{
	// The length must fit one byte, which limits the text to 126 characters: 2 + 2 * 126 = 254.
	std::vector<unsigned char> descriptor{static_cast<unsigned char>(2 + 2 * text.size()), kDescriptorTypeString};
	for (const char c : text) {
		descriptor.push_back(static_cast<unsigned char>(c));  // UTF-16LE of Latin-1
		descriptor.push_back(0);
	}
	return descriptor;
}
