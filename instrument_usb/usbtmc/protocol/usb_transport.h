// The USB transfers the USBTMC protocol needs from one claimed interface.
// The protocol logic sees nothing else of USB: a libusb implementation talks
// to real devices, and tests put a packet-level fake device in its place.
#pragma once

#include "usbtmc_protocol.h"

#include <cstddef>
#include <cstdint>

enum class UsbStatus {
	Ok,
	Timeout,  // the transfer did not complete in time; some bytes may have moved
	Stall,  // the endpoint is halted
	NoDevice,  // the device is gone
	Overflow,  // the device sent more than the buffer holds
	Error,  // anything else
};

struct UsbResult {
	UsbStatus status = UsbStatus::Error;
	std::size_t transferred = 0;
};

enum class Endpoint { BulkOut, BulkIn };

// The claimed USBTMC interface as its descriptors give it: data, read once
// when the device is found.
struct UsbtmcInterface {
	std::uint8_t configuration = 0;
	std::uint8_t number = 0;
	std::uint8_t bulkIn = 0;
	std::uint8_t bulkOut = 0;
	std::uint16_t bulkInMaxPacket = 0;
	std::uint16_t bulkOutMaxPacket = 0;
	std::uint8_t protocol = 0;  // 0 USBTMC, 1 USB488
	std::uint8_t interruptIn = 0;  // 0: none
	std::uint16_t interruptInMaxPacket = 0;
	// The device runs at high speed (or faster), where bulk packets are 512
	// bytes or more by the standard.
	bool highSpeed = false;

	// The interface is a USB488 one, with its requests.
	bool Usb488() const { return protocol == usbtmc::kProtocolUsb488; }
	bool HasInterruptIn() const { return interruptIn != 0; }
	std::uint8_t EndpointAddress(Endpoint endpoint) const
	{
		return endpoint == Endpoint::BulkIn ? bulkIn : bulkOut;
	}
};

class UsbTransport {
public:
	virtual ~UsbTransport() = default;

	// A control transfer from device to host.
	virtual UsbResult ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
	                            std::uint16_t index, unsigned char *data, std::uint16_t length,
	                            unsigned timeoutMs) = 0;
	virtual UsbResult BulkOut(const unsigned char *data, std::size_t length, unsigned timeoutMs) = 0;
	// Ends at a short packet (a zero-length one included), when the buffer is
	// full, or at the timeout. `capacity` is a whole number of packets, so a
	// device cannot overflow it. A zero-length OUT transfer sends a ZLP.
	virtual UsbResult BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) = 0;
	virtual UsbStatus ClearHalt(Endpoint endpoint) = 0;
	// A read of the interrupt-IN endpoint, where USB488 notifications come;
	// an interface without one answers Error. `capacity` is one whole
	// packet: a device may send more than a notification's two bytes, and
	// a shorter read would overflow (Linux) or leave the rest to be read as
	// the next notification (WinUSB, which keeps it).
	virtual UsbResult InterruptIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) = 0;
	// Resets the device and restores its configuration and claimed interface.
	virtual UsbStatus ResetDevice() = 0;
	// Whether a Bulk-IN read that times out reports the bytes that came
	// before. libusb times a transfer out by cancelling it; where the system
	// does not say whether a cancelled read keeps its count (Windows), the
	// session never lets a read run past the end of a transfer.
	virtual bool CancelledReadsKeepTheirBytes() const { return true; }

	// The interface these transfers go to.
	virtual const UsbtmcInterface &Interface() const = 0;
};
