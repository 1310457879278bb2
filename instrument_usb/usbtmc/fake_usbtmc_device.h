// A USBTMC device at packet level, behind the transport interface, for tests
// of the protocol logic. It splits each Bulk-IN transfer into packets of its
// max packet size and ends an exact multiple with a zero-length packet, holds
// a reply until it is requested, lets a Bulk-IN read with nothing to send
// time out, answers the abort and clear requests, records what it was sent,
// and can be told to misbehave.
#pragma once

#include "usb_transport.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class FakeUsbtmcDevice : public UsbTransport {
public:
	static constexpr std::uint8_t kBulkOutAddress = 0x01;
	static constexpr std::uint8_t kBulkInAddress = 0x82;
	static constexpr std::uint8_t kInterface = 0;

	explicit FakeUsbtmcDevice(std::size_t maxPacketSize) : maxPacketSize_(maxPacketSize) {}

	// The reply to a command (with EOM); no value: the device says nothing.
	std::function<std::optional<std::string>(const std::string &command)> respond =
	        [](const std::string &command) -> std::optional<std::string> { return "reply to " + command + "\n"; };
	unsigned char vendorBytes[4] = {0x11, 0x22, 0x33, 0x44};

	// Misbehaviour, each for the next reply (or transfer) only unless noted.
	bool staleZeroLengthPacket = false;  // a ZLP waits before the reply
	bool wrongTag = false;
	bool wrongMsgId = false;
	bool ignoreAskedSize = false;  // TransferSize beyond what was asked
	bool stallBulkIn = false;
	bool stallBulkOut = false;
	std::size_t maxTransferPayload = SIZE_MAX;  // always: EOM=0 above this
	std::uint8_t abortStatus = 0;  // always, if set: INITIATE_ABORT_* answers this
	std::uint8_t clearStatus = 0;  // always, if set: INITIATE_CLEAR answers this
	bool unplugged = false;  // always, if set: every transfer finds no device

	// What the device saw.
	std::vector<std::vector<unsigned char>> bulkOut;  // every Bulk-OUT transfer, as sent
	std::vector<std::string> commands;  // complete command messages
	std::vector<std::string> requests;  // control requests and clear-halts, as text
	int bulkInReads = 0;

	UsbResult ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                    unsigned char *data, std::uint16_t length, unsigned timeoutMs) override;
	UsbResult BulkOut(const unsigned char *data, std::size_t length, unsigned timeoutMs) override;
	UsbResult BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override;
	UsbStatus ClearHalt(Endpoint endpoint) override;
	UsbStatus ResetDevice() override;

	std::size_t BulkInMaxPacketSize() const override { return maxPacketSize_; }
	std::uint8_t InterfaceNumber() const override { return kInterface; }
	std::uint8_t EndpointAddress(Endpoint endpoint) const override
	{
		return endpoint == Endpoint::BulkIn ? kBulkInAddress : kBulkOutAddress;
	}

private:
	void QueueTransfer(std::uint8_t tag, std::uint32_t asked);

	std::size_t maxPacketSize_;
	std::string command_;  // DEV_DEP_MSG_OUT payload until EOM
	std::optional<std::string> reply_;  // what the device has to say
	std::deque<std::vector<unsigned char>> packets_;  // Bulk-IN packets waiting for the host
	bool requestPending_ = false;  // a request arrived and was not answered in full
	std::uint8_t requestTag_ = 0;
	bool bulkOutHalted_ = false;
	bool bulkInHalted_ = false;
};
