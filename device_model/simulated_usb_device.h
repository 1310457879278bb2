// A USB device as a host meets it on the bus: its descriptors and strings,
// and what each transfer to it does. instrument-sim serves any of them to
// libusb programs; the USBTMC device model is one, a recorded instrument
// played back another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class SimulatedUsbDevice {
public:
	enum class Outcome {
		Ok,
		Stall,
		Nak,  // the endpoint takes or sends nothing: the host's transfer times out
		Overflow,  // a packet did not fit the host's buffer
	};
	struct Transfer {
		Outcome outcome;
		std::size_t length;
	};

	virtual ~SimulatedUsbDevice() = default;

	// The device descriptor followed by its configuration's (with its
	// interfaces and endpoints), as sysfs's descriptors file holds them.
	virtual std::vector<unsigned char> Descriptors() const = 0;
	virtual std::string Manufacturer() const = 0;
	virtual std::string Product() const = 0;
	virtual std::string Serial() const = 0;  // empty: it has none
	virtual bool HighSpeed() const = 0;
	virtual std::uint8_t InterfaceNumber() const = 0;  // of its USBTMC interface
	virtual std::uint8_t BulkInAddress() const = 0;
	virtual std::uint8_t BulkOutAddress() const = 0;
	virtual std::uint8_t InterruptInAddress() const = 0;  // 0: none

	// One Bulk-OUT transfer (one or more packets; none for a ZLP).
	virtual Outcome BulkOut(const unsigned char *data, std::size_t length) = 0;
	// Fills one Bulk-IN read of up to `capacity` bytes: it ends at a short
	// packet, when full, or (with Nak) when the device has nothing to send.
	virtual Transfer BulkIn(unsigned char *data, std::size_t capacity) = 0;
	// One interrupt-IN packet, or Nak.
	virtual Transfer InterruptIn(unsigned char *data, std::size_t capacity) = 0;
	// A control transfer with its data stage in `data` (IN: room for
	// `length` bytes).
	virtual Transfer Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
	                         std::uint16_t index, unsigned char *data, std::uint16_t length) = 0;
	// Standard requests the host's USB stack sends itself.
	virtual void SetConfiguration(int value) = 0;
	virtual void SetInterface(int interface, int alternate) = 0;
	virtual void ClearHalt(std::uint8_t endpoint) = 0;
	virtual void Reset() = 0;
	// The bench's time for a service request has come (--srq-after).
	virtual void RequestService() {}
	// The host gave up on a transfer the device left pending (its timeout
	// ran out): on `endpoint`, 0 for the control endpoint.
	virtual void TransferGivenUp(std::uint8_t /*endpoint*/) {}

	// What the device saw, one line each: commands, class requests,
	// clear-halts, resets.
	std::vector<std::string> log;
};

// The descriptors of a USBTMC device, from what tells one from another.
struct UsbtmcDescriptorLayout {
	std::uint16_t vendor = 0;
	std::uint16_t product = 0;
	std::uint8_t firstString = 1;  // iManufacturer; iProduct and iSerialNumber follow
	bool hasSerial = true;  // iSerialNumber 0 where not
	std::uint8_t configuration = 1;
	std::uint8_t interfaceNumber = 0;
	std::uint8_t protocol = 1;  // 0 USBTMC, 1 USB488
	std::uint8_t bulkOut = 0x01;
	std::uint8_t bulkIn = 0x82;
	std::size_t bulkPacket = 512;
	std::uint8_t interruptIn = 0;  // 0: none
	std::size_t interruptPacket = 8;
	bool highSpeed = true;
	bool vendorInterfaceFirst = false;  // a vendor interface listed after, numbered below it
};
std::vector<unsigned char> UsbtmcDescriptors(const UsbtmcDescriptorLayout &layout);

// The string descriptor `text` (UTF-16LE, from its bytes taken as Latin-1
// where they are no ASCII), as GET_DESCRIPTOR answers it.
std::vector<unsigned char> StringDescriptorOf(const std::string &text);
