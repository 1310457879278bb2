#include "usbtmc_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

using namespace usbtmc;

UsbtmcSession::UsbtmcSession(UsbTransport &transport, UsbtmcTimeouts timeouts)
        : transport_(transport), timeouts_(timeouts)
{
	// Whole packets for the largest transfer (header, reply, alignment), plus
	// one more: a transfer that ends exactly on a packet boundary is followed
	// by a zero-length packet, which must end this read rather than linger
	// for the next one, and a device can never overflow the buffer.
	const std::size_t packet = std::max<std::size_t>(transport.BulkInMaxPacketSize(), 1);
	const std::size_t largest = PaddedSize(kHeaderSize + kMaxReply);
	inBuffer_.resize((largest + packet - 1) / packet * packet + packet);
}

std::uint8_t UsbtmcSession::TakeTag()
{
	tag_ = NextTag(tag_);
	return tag_;
}

// Remembers a vanished device; true when the status is Ok.
bool UsbtmcSession::Note(UsbStatus status)
{
	if (status == UsbStatus::NoDevice)
		deviceGone_ = true;
	return status == UsbStatus::Ok;
}

int UsbtmcSession::VendorRead(int request, int value, int index, int length, unsigned char *data)
{
	if (length < 0 || length > 0xFFFF || (length > 0 && data == nullptr))
		return 0;
	if (length > 0)
		std::memset(data, 0, static_cast<std::size_t>(length));
	const UsbResult result = transport_.ControlIn(
	        kRequestTypeVendorDeviceIn, static_cast<std::uint8_t>(request), static_cast<std::uint16_t>(value),
	        static_cast<std::uint16_t>(index), data, static_cast<std::uint16_t>(length), timeouts_.vendorMs);
	if (!Note(result.status))
		return 0;
	return static_cast<int>(result.transferred);
}

bool UsbtmcSession::SendBulkOut(const unsigned char *data, std::size_t size, std::uint8_t tag)
{
	const UsbResult result = transport_.BulkOut(data, size, timeouts_.transferMs);
	if (Note(result.status) && result.transferred == size)
		return true;
	Recover(Endpoint::BulkOut, result.status == UsbStatus::Stall, tag);
	return false;
}

bool UsbtmcSession::WriteCommand(const unsigned char *data, int length)
{
	replyRequested_ = false;  // a reply asked for and never read is given up
	if (length < 0 || (length > 0 && data == nullptr))
		return false;
	if (length == 0)
		return true;  // TransferSize must not be 0: there is nothing to send
	const auto size = static_cast<std::size_t>(length);
	Header header;
	header.msgId = kDevDepMsgOut;
	header.tag = TakeTag();
	header.transferSize = static_cast<std::uint32_t>(size);
	header.attributes = kAttributeEom;
	outBuffer_.assign(PaddedSize(kHeaderSize + size), 0);
	unsigned char encoded[kHeaderSize];
	EncodeHeader(header, encoded);
	std::memcpy(outBuffer_.data(), encoded, kHeaderSize);
	std::memcpy(outBuffer_.data() + kHeaderSize, data, size);
	return SendBulkOut(outBuffer_.data(), outBuffer_.size(), header.tag);
}

bool UsbtmcSession::SendRequest(std::uint8_t tag, std::uint32_t size)
{
	Header header;
	header.msgId = kRequestDevDepMsgIn;
	header.tag = tag;
	header.transferSize = size;
	unsigned char encoded[kHeaderSize];
	EncodeHeader(header, encoded);
	return SendBulkOut(encoded, kHeaderSize, tag);
}

bool UsbtmcSession::RequestReply()
{
	replyRequested_ = false;
	const std::uint8_t tag = TakeTag();
	if (!SendRequest(tag, static_cast<std::uint32_t>(kMaxReply)))
		return false;
	replyRequested_ = true;
	requestTag_ = tag;
	return true;
}

UsbResult UsbtmcSession::ReadBulkIn()
{
	const UsbResult result = transport_.BulkIn(inBuffer_.data(), inBuffer_.size(), timeouts_.transferMs);
	Note(result.status);
	return result;
}

UsbtmcSession::ReadOutcome UsbtmcSession::Classify(const UsbResult &result)
{
	switch (result.status) {
	case UsbStatus::Ok:
		return ReadOutcome::Ok;
	case UsbStatus::Timeout:
		return ReadOutcome::Timeout;
	case UsbStatus::Stall:
		return ReadOutcome::Stall;
	case UsbStatus::Overflow:
		return ReadOutcome::BadHeader;  // more than any valid transfer: out of step
	default:
		return ReadOutcome::Failed;
	}
}

// Reads one DEV_DEP_MSG_IN transfer answering the request `tag` for up to
// `asked` bytes. Its payload goes to `out` as far as `room` allows and is
// dropped beyond; `stored` is the number of payload bytes read (kept or not).
UsbtmcSession::ReadOutcome UsbtmcSession::ReadTransfer(std::uint8_t tag, std::uint32_t asked, unsigned char *out,
                                                       std::size_t room, std::size_t &stored, bool &endOfMessage)
{
	UsbResult result = ReadBulkIn();
	// A zero-length packet left over from an earlier transfer is skipped once.
	if (result.status == UsbStatus::Ok && result.transferred == 0)
		result = ReadBulkIn();
	if (result.status != UsbStatus::Ok)
		return Classify(result);
	if (result.transferred < kHeaderSize)
		return ReadOutcome::BadHeader;
	const Header header = DecodeHeader(inBuffer_.data());
	if (header.msgId != kDevDepMsgIn || header.tag != tag || header.tagInverse != static_cast<std::uint8_t>(~tag) ||
	    header.transferSize > asked)
		return ReadOutcome::BadHeader;

	std::size_t received = 0;
	const std::size_t size = header.transferSize;
	const unsigned char *payload = inBuffer_.data() + kHeaderSize;
	std::size_t available = result.transferred - kHeaderSize;
	for (int reads = 1;; ++reads) {
		// Alignment bytes after the payload are dropped.
		const std::size_t take = std::min(available, size - received);
		if (received < room)
			std::memcpy(out + received, payload, std::min(take, room - received));
		received += take;
		if (received == size)
			break;
		if (reads == kMaxReadsPerTransfer)
			return ReadOutcome::BadHeader;
		// The device ended a read early: the rest follows without a header.
		result = ReadBulkIn();
		if (result.status != UsbStatus::Ok)
			return Classify(result);
		if (result.transferred == 0)
			return ReadOutcome::BadHeader;
		payload = inBuffer_.data();
		available = result.transferred;
	}
	stored = received;
	endOfMessage = (header.attributes & kAttributeEom) != 0;
	return ReadOutcome::Ok;
}

bool UsbtmcSession::ReadReply(unsigned char *data, int &length)
{
	if (!replyRequested_ || data == nullptr)
		return false;
	replyRequested_ = false;
	std::uint8_t tag = requestTag_;
	std::size_t total = 0;
	for (int transfer = 0; transfer < kMaxTransfersPerReply; ++transfer) {
		// Past the caller's buffer the rest of the reply is read and dropped,
		// so that the next query finds the device in step.
		const std::size_t room = kMaxReply - std::min(total, kMaxReply);
		const auto asked = static_cast<std::uint32_t>(room > 0 ? room : kMaxReply);
		if (transfer > 0) {
			tag = TakeTag();
			if (!SendRequest(tag, asked))
				return false;
		}
		std::size_t stored = 0;
		bool endOfMessage = false;
		const ReadOutcome outcome =
		        ReadTransfer(tag, asked, data + (kMaxReply - room), room, stored, endOfMessage);
		if (outcome != ReadOutcome::Ok) {
			if (outcome != ReadOutcome::Failed)
				Recover(Endpoint::BulkIn, outcome == ReadOutcome::Stall, tag);
			return false;
		}
		total += stored;
		if (endOfMessage || (stored == 0 && room > 0)) {
			// An empty transfer without EOM would repeat forever: the reply
			// ends there too.
			length = static_cast<int>(std::min(total, kMaxReply));
			return true;
		}
	}
	// Still no end: stop the device sending, keep what fits.
	AbortBulkIn(tag);
	length = static_cast<int>(std::min(total, kMaxReply));
	return true;
}

void UsbtmcSession::PollDelay() const
{
	if (timeouts_.pollDelayMs > 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(timeouts_.pollDelayMs));
}

// Reads and drops Bulk-IN data up to a short packet.
void UsbtmcSession::DrainBulkIn()
{
	for (int reads = 0; reads < kMaxDrainReads; ++reads) {
		const UsbResult result = ReadBulkIn();
		if (result.status != UsbStatus::Ok || result.transferred < inBuffer_.size())
			return;
	}
}

// Sends one of the INITIATE_* requests; returns the USBTMC_status it answers
// with, or 0 when the request itself failed.
std::uint8_t UsbtmcSession::Initiate(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                     std::uint16_t index, std::uint16_t replySize)
{
	unsigned char reply[kInitiateAbortReplySize] = {};
	const UsbResult result =
	        transport_.ControlIn(requestType, request, value, index, reply, replySize, timeouts_.transferMs);
	if (!Note(result.status) || result.transferred < 1)
		return 0;
	return reply[0];
}

// Asks one of the CHECK_*_STATUS requests until the device stops saying
// PENDING; true when it says SUCCESS. While it waits, Bulk-IN data it says it
// still holds is read and dropped, if `drainsBulkIn`.
bool UsbtmcSession::WaitForStatus(std::uint8_t requestType, std::uint8_t request, std::uint16_t index,
                                  std::uint16_t replySize, bool drainsBulkIn)
{
	unsigned char reply[kCheckAbortReplySize] = {};
	for (int polls = 0; polls < kMaxStatusPolls; ++polls) {
		const UsbResult result =
		        transport_.ControlIn(requestType, request, 0, index, reply, replySize, timeouts_.transferMs);
		if (!Note(result.status) || result.transferred < 1)
			return false;
		if (reply[0] == kStatusSuccess)
			return true;
		if (reply[0] != kStatusPending)
			return false;
		if (drainsBulkIn && result.transferred > 1 && (reply[1] & kBulkInFifoNotEmpty) != 0)
			DrainBulkIn();
		else
			PollDelay();
	}
	return false;
}

bool UsbtmcSession::AbortBulkIn(std::uint8_t tag)
{
	const std::uint8_t endpoint = transport_.EndpointAddress(Endpoint::BulkIn);
	const std::uint8_t status =
	        Initiate(kRequestTypeClassEndpointIn, kInitiateAbortBulkIn, tag, endpoint, kInitiateAbortReplySize);
	if (status == kStatusFailed)
		return true;  // no transfer in progress and nothing queued: already in step
	if (status != kStatusSuccess)
		return false;
	DrainBulkIn();
	return WaitForStatus(kRequestTypeClassEndpointIn, kCheckAbortBulkInStatus, endpoint, kCheckAbortReplySize,
	                     true);
}

bool UsbtmcSession::AbortBulkOut(std::uint8_t tag)
{
	const std::uint8_t endpoint = transport_.EndpointAddress(Endpoint::BulkOut);
	const std::uint8_t status =
	        Initiate(kRequestTypeClassEndpointIn, kInitiateAbortBulkOut, tag, endpoint, kInitiateAbortReplySize);
	if (status == kStatusFailed)
		return true;
	if (status != kStatusSuccess ||
	    !WaitForStatus(kRequestTypeClassEndpointIn, kCheckAbortBulkOutStatus, endpoint, kCheckAbortReplySize,
	                   false))
		return false;
	// The abort leaves Bulk-OUT halted until the host clears it.
	return Note(transport_.ClearHalt(Endpoint::BulkOut));
}

bool UsbtmcSession::ClearDevice()
{
	const std::uint8_t interface = transport_.InterfaceNumber();
	if (Initiate(kRequestTypeClassInterfaceIn, kInitiateClear, 0, interface, kInitiateClearReplySize) !=
	            kStatusSuccess ||
	    !WaitForStatus(kRequestTypeClassInterfaceIn, kCheckClearStatus, interface, kCheckClearReplySize, true))
		return false;
	// After a clear the class wants Bulk-OUT's halt cleared.
	return Note(transport_.ClearHalt(Endpoint::BulkOut));
}

void UsbtmcSession::ResetDevice()
{
	Note(transport_.ResetDevice());
}

// Brings the device back in step after a transfer on `endpoint` failed: a
// stall is cleared with clear-halt, anything else is aborted; failing that
// the device is cleared, and failing that reset.
void UsbtmcSession::Recover(Endpoint endpoint, bool stalled, std::uint8_t tag)
{
	if (deviceGone_)
		return;
	if (stalled) {
		if (Note(transport_.ClearHalt(endpoint)))
			return;
	} else if (endpoint == Endpoint::BulkIn ? AbortBulkIn(tag) : AbortBulkOut(tag)) {
		return;
	}
	if (!deviceGone_ && !ClearDevice() && !deviceGone_)
		ResetDevice();
}
