/*
 * Plays the device end of USBTMC in memory, so that protocol code can run without hardware.
 * Bulk-OUT messages build up a command, and the one flagged as end of message passes it to
 * respond, whose reply waits in reply_. A later request cuts that reply into packets_, which
 * Bulk-IN reads drain. A command alone puts nothing in packets_: the request has to come after it.
 * Abort, clear, clear-halt and reset act on this same state, each dropping a different part of it.
 */
#include "fake_usbtmc_device.h"

#include "usbtmc_protocol.h"

#include <algorithm>
#include <cstring>

using namespace usbtmc;

namespace {

// Cuts the answer to the length the host asked for, so a short buffer is never overrun.
UsbResult Answer(unsigned char *data, std::uint16_t length, std::initializer_list<unsigned char> bytes)
{
	const std::size_t count = std::min<std::size_t>(length, bytes.size());
	std::copy_n(bytes.begin(), count, data);
	return {UsbStatus::Ok, count};
}

std::string Describe(const char *name, std::uint16_t value, std::uint16_t index)
{
	return std::string(name) + " value=" + std::to_string(value) + " index=" + std::to_string(index);
}

}  // namespace

// Needs a value in reply_. Queues one transfer; what does not fit stays in reply_ for the next
// request. With maxTransferPayload 100 and large enough requests, a 250-byte reply goes out as
// 100, 100 and 50 bytes, and only the last carries EOM.
void FakeUsbtmcDevice::QueueTransfer(std::uint8_t tag, std::uint32_t asked)
{
	const std::string &reply = *reply_;
	std::size_t size = std::min<std::size_t>({reply.size(), maxTransferPayload});
	if (!ignoreAskedSize)
		size = std::min<std::size_t>(size, asked);
	ignoreAskedSize = false;
	Header header;
	header.msgId = wrongMsgId ? kDevDepMsgOut : kDevDepMsgIn;
	header.tag = wrongTag ? static_cast<std::uint8_t>(tag + 1) : tag;
	header.transferSize = static_cast<std::uint32_t>(size);
	header.attributes = size == reply.size() ? kAttributeEom : 0;
	wrongMsgId = wrongTag = false;

	// The stream takes its copy of the payload here, because `reply` refers into reply_, which is
	// reset or overwritten below.
	std::vector<unsigned char> stream(PaddedSize(kHeaderSize + size), 0);
	unsigned char encoded[kHeaderSize];
	EncodeHeader(header, encoded);
	std::memcpy(stream.data(), encoded, kHeaderSize);
	std::memcpy(stream.data() + kHeaderSize, reply.data(), size);
	if (header.attributes & kAttributeEom)
		reply_.reset();
	else
		reply_ = reply.substr(size);

	// An empty packet counts as short, so it ends the host's first read with 0 bytes and leaves
	// the real reply for the next one.
	if (staleZeroLengthPacket)
		packets_.emplace_back();
	staleZeroLengthPacket = false;
	for (std::size_t at = 0; at < stream.size(); at += maxPacketSize_)
		packets_.emplace_back(stream.begin() + static_cast<long>(at),
		                      stream.begin() + static_cast<long>(std::min(stream.size(), at + maxPacketSize_)));
	// With 64-byte packets, a 52-byte payload and the 12-byte header make exactly 64, so an empty
	// packet follows the full one.
	if (stream.size() % maxPacketSize_ == 0)
		packets_.emplace_back();  // a transfer ending on a packet boundary ends with a ZLP
	if (!reply_)
		requestPending_ = false;  // answered in full once its packets are read
}

// Records the transfer before any check, so a test also sees those that failed.
UsbResult FakeUsbtmcDevice::BulkOut(const unsigned char *data, std::size_t length, unsigned)
{
	bulkOut.emplace_back(data, data + length);
	if (unplugged)
		return {UsbStatus::NoDevice, 0};
	// The one-shot flag turns into a lasting halt: later transfers stall too, until ClearHalt or
	// ResetDevice.
	if (stallBulkOut) {
		stallBulkOut = false;
		bulkOutHalted_ = true;
	}
	if (bulkOutHalted_)
		return {UsbStatus::Stall, 0};
	if (length < kHeaderSize)
		return {UsbStatus::Stall, 0};
	const Header header = DecodeHeader(data);
	// The cast matters: ~ promotes to int, so for tag 1 it gives -2, which equals the inverse byte
	// 0xFE only once narrowed.
	if (header.tag == 0 || header.tagInverse != static_cast<std::uint8_t>(~header.tag)) {
		bulkOutHalted_ = true;  // a bad header halts Bulk-OUT, as the class says
		return {UsbStatus::Stall, 0};
	}
	if (header.msgId == kDevDepMsgOut) {
		if (header.transferSize > length - kHeaderSize) {
			bulkOutHalted_ = true;
			return {UsbStatus::Stall, 0};
		}
		// Takes transferSize bytes, not the rest of the transfer, which keeps alignment padding
		// out of the command.
		command_.append(reinterpret_cast<const char *>(data + kHeaderSize), header.transferSize);
		if (header.attributes & kAttributeEom) {
			commands.push_back(command_);
			// Replaces a reply not yet queued; packets already queued stay.
			reply_ = respond(command_);
			command_.clear();
		}
	} else if (header.msgId == kRequestDevDepMsgIn) {
		// Stays pending when there is no reply, so the host can still abort the request by its
		// tag.
		requestPending_ = true;
		requestTag_ = header.tag;
		if (reply_)
			QueueTransfer(header.tag, header.transferSize);
	}
	return {UsbStatus::Ok, length};
}

UsbResult FakeUsbtmcDevice::BulkIn(unsigned char *data, std::size_t capacity, unsigned)
{
	++bulkInReads;
	if (unplugged)
		return {UsbStatus::NoDevice, 0};
	if (stallBulkIn) {
		stallBulkIn = false;
		bulkInHalted_ = true;
	}
	if (bulkInHalted_)
		return {UsbStatus::Stall, 0};
	std::size_t got = 0;
	while (!packets_.empty()) {
		const std::vector<unsigned char> &packet = packets_.front();
		// The packet that does not fit stays at the front of the queue.
		if (packet.size() > capacity - got)
			return {UsbStatus::Overflow, got};
		if (!packet.empty())
			std::memcpy(data + got, packet.data(), packet.size());
		got += packet.size();
		const bool shortPacket = packet.size() < maxPacketSize_;
		packets_.pop_front();
		// A read filled exactly by full packets ends here too, leaving a closing empty packet for
		// the next read.
		if (shortPacket || got == capacity)
			return {UsbStatus::Ok, got};
	}
	// Nothing (more) to send: the host waits until its timeout.
	return {UsbStatus::Timeout, got};
}

UsbResult FakeUsbtmcDevice::ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                      std::uint16_t index, unsigned char *data, std::uint16_t length, unsigned)
{
	if (requestType == kRequestTypeVendorDeviceIn) {
		requests.push_back(Describe("VENDOR", value, index) + " request=" + std::to_string(request));
		if (request != 9)
			return {UsbStatus::Stall, 0};
		const std::size_t count = std::min<std::size_t>(length, sizeof vendorBytes);
		std::memcpy(data, vendorBytes, count);
		return {UsbStatus::Ok, count};
	}
	const auto queued = static_cast<unsigned char>(packets_.empty() ? 0 : kBulkInFifoNotEmpty);
	switch (request) {
	case kInitiateAbortBulkIn:
		requests.push_back(Describe("INITIATE_ABORT_BULK_IN", value, index));
		if (abortStatus != 0)
			return Answer(data, length, {abortStatus, static_cast<unsigned char>(value)});
		// A fully queued reply is no longer pending, but can still be aborted while its packets
		// wait.
		if (value != requestTag_ || (!requestPending_ && packets_.empty()))
			return Answer(data, length, {kStatusFailed, static_cast<unsigned char>(value)});
		requestPending_ = false;
		reply_.reset();  // what was not yet queued is dropped; the host drains the rest
		return Answer(data, length, {kStatusSuccess, static_cast<unsigned char>(value)});
	case kCheckAbortBulkInStatus:
		requests.push_back(Describe("CHECK_ABORT_BULK_IN_STATUS", value, index));
		// Pending until the host has read every queued packet, since the abort itself leaves them
		// in place.
		return Answer(data, length,
		              {packets_.empty() ? kStatusSuccess : kStatusPending, queued, 0, 0, 0, 0, 0, 0});
	case kInitiateAbortBulkOut:
		requests.push_back(Describe("INITIATE_ABORT_BULK_OUT", value, index));
		if (abortStatus != 0)
			return Answer(data, length, {abortStatus, static_cast<unsigned char>(value)});
		command_.clear();
		bulkOutHalted_ = true;  // until the host clears it
		return Answer(data, length, {kStatusSuccess, static_cast<unsigned char>(value)});
	case kCheckAbortBulkOutStatus:
		requests.push_back(Describe("CHECK_ABORT_BULK_OUT_STATUS", value, index));
		return Answer(data, length, {kStatusSuccess, 0, 0, 0, 0, 0, 0, 0});
	case kInitiateClear:
		requests.push_back(Describe("INITIATE_CLEAR", value, index));
		if (clearStatus != 0)
			return Answer(data, length, {clearStatus});
		command_.clear();
		reply_.reset();
		packets_.clear();
		requestPending_ = false;
		// As after a Bulk-OUT abort, the host must clear the halt before it can send again.
		bulkOutHalted_ = true;
		return Answer(data, length, {kStatusSuccess});
	case kCheckClearStatus:
		requests.push_back(Describe("CHECK_CLEAR_STATUS", value, index));
		return Answer(data, length, {kStatusSuccess, 0});
	default:
		requests.push_back(Describe("UNKNOWN", value, index));
		return {UsbStatus::Stall, 0};
	}
}

UsbStatus FakeUsbtmcDevice::ClearHalt(Endpoint endpoint)
{
	requests.push_back(endpoint == Endpoint::BulkIn ? "CLEAR_HALT bulk-in" : "CLEAR_HALT bulk-out");
	if (endpoint == Endpoint::BulkIn) {
		// Clearing the halt restarts the endpoint: what it held is gone.
		bulkInHalted_ = false;
		packets_.clear();
		requestPending_ = false;
		reply_.reset();
	} else {
		bulkOutHalted_ = false;
	}
	return UsbStatus::Ok;
}

// Drops the transfer state and both halts, but keeps the recorded traffic and the misbehaviour
// switches.
UsbStatus FakeUsbtmcDevice::ResetDevice()
{
	requests.push_back("RESET");
	command_.clear();
	reply_.reset();
	packets_.clear();
	requestPending_ = false;
	bulkOutHalted_ = bulkInHalted_ = false;
	return UsbStatus::Ok;
}
