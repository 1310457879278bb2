#include "usbtmc_session.h"

#include <cstring>
#include <limits>

using namespace usbtmc;

UsbtmcSession::UsbtmcSession(UsbTransport &transport, SessionClock &clock, UsbtmcTimeouts timeouts,
                             std::size_t replyCapacity)
        : transport_(transport), clock_(clock), timeouts_(timeouts),
          replyCapacity_(std::clamp(replyCapacity, kMinReplyCapacity, kMaxReply)),
          packet_(std::max<std::size_t>(transport.BulkInMaxPacketSize(), 1)),
          outPiece_(std::numeric_limits<std::size_t>::max())
{
	// A high-speed device that declares bulk packets under 512 bytes really
	// sends and takes packets of that size; a host controller that assumes
	// 512 overruns its Bulk-OUT endpoint, which then stops taking data. Such
	// a device gets its commands one packet per transfer.
	const std::size_t outPacket = transport.BulkOutMaxPacketSize();
	if (transport.HighSpeed() && outPacket > 0 &&
	    (outPacket < kHighSpeedBulkPacket || transport.BulkInMaxPacketSize() < kHighSpeedBulkPacket))
		outPiece_ = outPacket;
	// Whole packets for the largest transfer (header, reply, alignment), and
	// one more for the room that lets a ZLP end a read: no read asks for
	// more, and a device can never overflow the buffer.
	inBuffer_.resize(WholePackets(PaddedSize(kHeaderSize + replyCapacity_)) + packet_);
}

std::uint8_t UsbtmcSession::TakeTag()
{
	tag_ = NextTag(tag_);
	return tag_;
}

std::size_t UsbtmcSession::WholePackets(std::size_t bytes) const
{
	return (bytes + packet_ - 1) / packet_ * packet_;
}

// True when the status is Ok; remembers a vanished device.
bool UsbtmcSession::Succeeded(UsbStatus status)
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
	if (!Succeeded(result.status))
		return 0;
	return static_cast<int>(result.transferred);
}

// Sends one Bulk-OUT transfer; on failure recovers, and returns how the
// transfer ended (Ok, or what went wrong).
UsbStatus UsbtmcSession::SendBulkOut(const unsigned char *data, std::size_t size, std::uint8_t tag,
                                     const Deadline &deadline)
{
	UsbResult result{UsbStatus::Ok, 0};
	std::size_t sent = 0;
	bool ok = true;
	while (ok && sent < size) {
		const std::size_t piece = std::min(outPiece_, size - sent);
		result = transport_.BulkOut(data + sent, piece, deadline.Wait(timeouts_.transferMs));
		ok = Succeeded(result.status) && result.transferred == piece;
		sent += piece;
	}
	// A piece taken in part: the device stopped taking data, as if it timed out.
	if (!ok && result.status == UsbStatus::Ok)
		result.status = UsbStatus::Timeout;
	// Sent in pieces, a transfer whose last piece fills a packet has not
	// ended for the device until a zero-length packet says so.
	if (ok && outPiece_ != std::numeric_limits<std::size_t>::max() && size % outPiece_ == 0) {
		result = transport_.BulkOut(data, 0, deadline.Wait(timeouts_.transferMs));
		ok = Succeeded(result.status);
	}
	if (ok)
		return UsbStatus::Ok;
	Recover(Endpoint::BulkOut, result.status == UsbStatus::Stall ? Fault::Stall : Fault::Timeout, tag);
	return result.status;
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
	const Deadline deadline(clock_, timeouts_.CallTransfersMs());
	return SendBulkOut(outBuffer_.data(), outBuffer_.size(), header.tag, deadline) == UsbStatus::Ok;
}

bool UsbtmcSession::SendRequest(std::uint8_t tag, std::uint32_t size, const Deadline &deadline)
{
	Header header;
	header.msgId = kRequestDevDepMsgIn;
	header.tag = tag;
	header.transferSize = size;
	unsigned char encoded[kHeaderSize];
	EncodeHeader(header, encoded);
	return SendBulkOut(encoded, kHeaderSize, tag, deadline) == UsbStatus::Ok;
}

bool UsbtmcSession::RequestReply()
{
	replyRequested_ = false;
	const std::uint8_t tag = TakeTag();
	const Deadline deadline(clock_, timeouts_.CallTransfersMs());
	if (!SendRequest(tag, static_cast<std::uint32_t>(replyCapacity_), deadline))
		return false;
	replyRequested_ = true;
	requestTag_ = tag;
	return true;
}

UsbResult UsbtmcSession::ReadBulkIn(std::size_t length, unsigned timeoutMs)
{
	const UsbResult result = transport_.BulkIn(inBuffer_.data(), length, timeoutMs);
	Succeeded(result.status);
	if (result.status == UsbStatus::Ok || result.transferred > 0) {
		heard_ = true;  // the device sent something: it is not deaf
		silentQueries_ = 0;
	}
	return result;
}

// A read that ends before it is full, with a length that is not a whole
// number of packets, ended at a short packet: the device's transfer is over.
// (A device with 64-byte packets at high speed ends every read after one
// packet on some hosts, so a short read of whole packets proves nothing.)
bool UsbtmcSession::EndsTransfer(const UsbResult &result) const
{
	return result.transferred % packet_ != 0 || result.transferred == 0;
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
		return ReadOutcome::OutOfStep;  // more than a whole number of packets: babble
	default:
		return ReadOutcome::Failed;
	}
}

// Copies the payload bytes among the transfer's bytes [streamAt, streamAt +
// count), which are in inBuffer_: header and alignment are dropped, and so
// is what lies beyond the sink's room.
void UsbtmcSession::TakePayload(std::size_t streamAt, std::size_t count, std::size_t size, Sink sink)
{
	if (sink.out == nullptr)
		return;
	const std::size_t begin = std::max(streamAt, kHeaderSize);
	const std::size_t end = std::min(streamAt + count, kHeaderSize + std::min(size, sink.room));
	if (begin < end)
		std::memcpy(sink.out + (begin - kHeaderSize), inBuffer_.data() + (begin - streamAt), end - begin);
}

// Reads up to the header of the transfer that answers the request `tag`
// (a continuation may also carry `previousTag`, the request before). What
// comes first and is not that header is skipped to the end of its transfer:
// zero-length packets, a transfer that answers another request (a late one,
// or one that an earlier program left in the device), and bytes that are no
// header at all (what is left of a transfer that was never read to its end).
// On Ok the transfer's first bytes are in inBuffer_.
UsbtmcSession::ReadOutcome UsbtmcSession::ReadHeader(std::uint8_t tag, std::uint8_t previousTag,
                                                     const Deadline &deadline, InTransfer &transfer)
{
	// The first packet(s): as much as holds a header, and a short reply (and
	// its ZLP, from a device known to send one).
	const std::size_t room = ZlpRoom();
	const std::size_t first = WholePackets(kHeaderSize) + room;
	int zeroLength = 0;
	for (;;) {
		if (deadline.Passed())
			return ReadOutcome::Timeout;
		UsbResult result = ReadBulkIn(first, deadline.Wait(timeouts_.transferMs));
		const bool missedZlp = MissedZlp(result, room);
		if (missedZlp)
			result.status =
			        UsbStatus::Ok;  // whole packets in, then nothing: kept if they hold the transfer
		if (result.status != UsbStatus::Ok)
			return Classify(result);
		transferEndOpen_ = false;
		if (result.transferred == 0) {
			if (++zeroLength > kMaxZeroLengthPackets)
				return ReadOutcome::OutOfStep;
			continue;
		}
		const Header header = DecodeHeader(inBuffer_.data());
		if (result.transferred < kHeaderSize || header.msgId != kDevDepMsgIn ||
		    header.tagInverse != static_cast<std::uint8_t>(~header.tag)) {
			// No header: the rest of a transfer, or surplus bytes after one.
			if (!EndsTransfer(result))
				DrainBulkIn(Deadline(deadline, timeouts_.transferMs), true);
			continue;
		}
		transfer = InTransfer{header, result.transferred, result.transferred == first};
		if (missedZlp) {
			if (result.transferred < kHeaderSize + header.transferSize)
				return ReadOutcome::Timeout;  // the rest never came
			ForgetZlps();
			transfer.full = false;
		}
		if (header.tag == tag || (previousTag != 0 && header.tag == previousTag))
			return ReadOutcome::Ok;
		// The answer to some other request: read to its end and drop it,
		// then look for ours. It may claim more than any request of ours
		// asks for (another program asked for it): it is read a buffer at a
		// time, within the call's time.
		const ReadOutcome skipped = ReadBody(transfer, Sink{nullptr, 0}, deadline);
		if (skipped != ReadOutcome::Ok)
			return skipped;
	}
}

// Reads the rest of a transfer whose first bytes are in: exactly what
// remains, in whole packets, however many reads the device takes to send it,
// and never more than inBuffer_ holds at once. A short packet ends it once
// header and TransferSize bytes are in, whether the alignment bytes came or
// not.
UsbtmcSession::ReadOutcome UsbtmcSession::ReadBody(InTransfer &transfer, Sink sink, const Deadline &deadline)
{
	const std::size_t size = transfer.header.transferSize;
	const std::size_t whole = kHeaderSize + size;
	const std::size_t end = PaddedSize(whole);
	TakePayload(0, transfer.got, size, sink);
	bool ended = !transfer.full && transfer.got >= whole;
	int zeroLength = 0;
	while (transfer.got < end && !ended) {
		if (deadline.Passed())
			return ReadOutcome::Timeout;
		const std::size_t room = ZlpRoom();
		const std::size_t wanted = std::min(WholePackets(end - transfer.got) + room, inBuffer_.size());
		UsbResult result = ReadBulkIn(wanted, deadline.Wait(timeouts_.transferMs));
		const bool missedZlp = MissedZlp(result, room) && transfer.got + result.transferred >= whole;
		if (missedZlp) {
			result.status = UsbStatus::Ok;  // the transfer is in: only its ZLP did not come
			ForgetZlps();
		}
		if (result.status != UsbStatus::Ok)
			return Classify(result);
		TakePayload(transfer.got, result.transferred, size, sink);
		transfer.got += result.transferred;
		transfer.full = result.transferred == wanted;
		// A read with room for the ZLP that ended before it was full ended at
		// the ZLP (or a short packet), or waited for one in vain.
		if ((EndsTransfer(result) || (room > 0 && result.transferred < wanted)) && transfer.got >= whole)
			ended = true;
		else if (result.transferred == 0 && ++zeroLength > kMaxZeroLengthPackets)
			return ReadOutcome::OutOfStep;
	}
	if (ended)
		return ReadOutcome::Ok;
	// More bytes than the transfer holds, and no short packet yet: the
	// device sends a surplus. Read it to its end so that it is never taken
	// for the next header.
	if (transfer.got > end && transfer.full)
		DrainBulkIn(Deadline(deadline, timeouts_.transferMs), true);
	transferEndOpen_ = transfer.got == end && transfer.full;
	return ReadOutcome::Ok;
}

// What the session learns of the ZLP. A transfer that fills its last
// packet ends, by the class text, with a zero-length packet; some devices
// never send it (and a read that waits for it waits in vain), others take no
// new command until it has been read. So the first such transfer is read to
// its end exactly and the ZLP looked for, briefly (TakeBoundaryZlp). Once a
// device has sent one, every read gets a packet of room, so that the ZLP
// ends the read that brings the transfer's last bytes: no read more. One
// that never sent it is never waited on again. A device that sent ZLPs and
// then leaves one out costs the one read that waited for it, which keeps
// the bytes that came: from then on it counts as one that sends none. A
// Bulk-OUT timeout (a device waiting for a ZLP it was not given) makes the
// session look again.
std::size_t UsbtmcSession::ZlpRoom() const
{
	return boundaryZlp_ == BoundaryZlp::Sent ? packet_ : 0;
}

// A read given room for the ZLP timed out after whole packets: the device
// sent its bytes and no ZLP.
bool UsbtmcSession::MissedZlp(const UsbResult &result, std::size_t room) const
{
	return room > 0 && result.status == UsbStatus::Timeout && result.transferred > 0 &&
	        result.transferred % packet_ == 0;
}

void UsbtmcSession::ForgetZlps()
{
	boundaryZlp_ = BoundaryZlp::NotSent;
}

// The transfer just read, the answer to our request, filled its last
// packet. A device that follows the class ends it with a zero-length
// packet, and some take no new command until the host has read it: it is
// read now. A device that sends none costs one short wait, the first time;
// its transfers are not waited on again, and a ZLP it sends after all is
// skipped before the next header.
void UsbtmcSession::TakeBoundaryZlp(const Deadline &deadline)
{
	if (boundaryZlp_ == BoundaryZlp::NotSent)
		return;
	const UsbResult result = ReadBulkIn(
	        packet_, Deadline(deadline, UsbtmcTimeouts::kDrainQuietMs).Wait(UsbtmcTimeouts::kDrainQuietMs));
	if (result.status == UsbStatus::Timeout && result.transferred == 0) {
		boundaryZlp_ = BoundaryZlp::NotSent;
		return;
	}
	if (result.status != UsbStatus::Ok)
		return;
	transferEndOpen_ = false;
	if (result.transferred == 0)
		boundaryZlp_ = BoundaryZlp::Sent;
	else if (!EndsTransfer(result))
		DrainBulkIn(Deadline(deadline, timeouts_.transferMs), true);  // a surplus of whole packets
}

// Reads one DEV_DEP_MSG_IN transfer answering the request `tag` for up to
// `asked` bytes; on Ok its header is in `transfer`. Its TransferSize is the
// payload read, kept or not.
UsbtmcSession::ReadOutcome UsbtmcSession::ReadTransfer(std::uint8_t tag, std::uint8_t previousTag, std::uint32_t asked,
                                                       Sink sink, const Deadline &deadline, InTransfer &transfer)
{
	ReadOutcome outcome = ReadHeader(tag, previousTag, deadline, transfer);
	if (outcome != ReadOutcome::Ok)
		return outcome;
	if (transfer.header.transferSize > asked)
		return ReadOutcome::OutOfStep;
	outcome = ReadBody(transfer, sink, deadline);
	// Only after the answer to our own request is nothing else queued
	// behind the transfer: after a stale one, the probe could take the
	// first packet of ours.
	if (outcome == ReadOutcome::Ok && transferEndOpen_)
		TakeBoundaryZlp(deadline);
	return outcome;
}

bool UsbtmcSession::ReadReply(unsigned char *data, int &length)
{
	if (!replyRequested_ || data == nullptr)
		return false;
	replyRequested_ = false;
	heard_ = false;
	const Deadline deadline(clock_, timeouts_.CallTransfersMs());
	std::uint8_t tag = requestTag_;
	std::uint8_t previousTag = 0;
	std::size_t total = 0;
	for (bool first = true;; first = false) {
		// Past the caller's buffer the rest of the reply is read and dropped,
		// so that the next query finds the device in step.
		const std::size_t room = replyCapacity_ - std::min(total, replyCapacity_);
		const auto asked = static_cast<std::uint32_t>(room > 0 ? room : replyCapacity_);
		if (!first) {
			// EOM=0: the device holds more of the reply for another request.
			previousTag = tag;
			tag = TakeTag();
			if (!SendRequest(tag, asked, deadline))
				return false;
		}
		InTransfer transfer;
		const ReadOutcome outcome = ReadTransfer(
		        tag, previousTag, asked, Sink{data + (replyCapacity_ - room), room}, deadline, transfer);
		if (outcome != ReadOutcome::Ok) {
			if (outcome != ReadOutcome::Failed)
				Recover(Endpoint::BulkIn,
				        outcome == ReadOutcome::Stall               ? Fault::Stall
				                : outcome == ReadOutcome::OutOfStep ? Fault::OutOfStep
				                                                    : Fault::Timeout,
				        tag);
			// A reply that filled the buffer and would not end is cut there.
			if (room > 0 || deviceGone_)
				return false;
			length = static_cast<int>(replyCapacity_);
			return true;
		}
		const std::size_t stored = transfer.header.transferSize;
		total += stored;
		// An empty transfer without EOM would repeat forever: the reply ends
		// there too.
		if ((transfer.header.attributes & kAttributeEom) != 0 || stored == 0) {
			length = static_cast<int>(std::min(total, replyCapacity_));
			return true;
		}
	}
}

// Reads and drops Bulk-IN data until the endpoint is quiet for a moment,
// or, if `toShortPacket`, until a short packet ends the transfer under way;
// never past the deadline.
void UsbtmcSession::DrainBulkIn(const Deadline &deadline, bool toShortPacket)
{
	while (!deadline.Passed()) {
		const UsbResult result = ReadBulkIn(inBuffer_.size(), deadline.Wait(UsbtmcTimeouts::kDrainQuietMs));
		if (result.status == UsbStatus::Timeout && result.transferred > 0)
			continue;  // data still flowing
		if (result.status != UsbStatus::Ok || (toShortPacket && EndsTransfer(result)))
			return;
	}
}

// Sends one of the INITIATE_* requests; returns the USBTMC_status it answers
// with, or 0 when the request itself failed, with how in `transfer` (a
// request the device does not answer in time is a Timeout). Only the status
// byte is needed: some devices answer with less than the class says.
std::uint8_t UsbtmcSession::Initiate(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                     std::uint16_t index, std::uint16_t replySize, const Deadline &deadline,
                                     UsbStatus *transfer)
{
	UsbStatus ignored = UsbStatus::Ok;
	UsbStatus &how = transfer != nullptr ? *transfer : ignored;
	how = UsbStatus::Timeout;
	if (deadline.Passed())
		return 0;
	unsigned char reply[kCheckAbortReplySize] = {};
	const UsbResult result = transport_.ControlIn(requestType, request, value, index, reply, replySize,
	                                              deadline.Wait(timeouts_.transferMs));
	how = result.status == UsbStatus::Ok && result.transferred < 1 ? UsbStatus::Error : result.status;
	if (!Succeeded(result.status) || result.transferred < 1)
		return 0;
	return reply[0];
}

// Asks one of the CHECK_*_STATUS requests until the device stops saying
// PENDING; true when it says SUCCESS. While it waits, Bulk-IN data it says it
// still holds is read and dropped, if `drainsBulkIn`.
bool UsbtmcSession::WaitForStatus(std::uint8_t requestType, std::uint8_t request, std::uint16_t index,
                                  std::uint16_t replySize, bool drainsBulkIn, const Deadline &deadline)
{
	unsigned char reply[kCheckAbortReplySize] = {};
	while (!deadline.Passed()) {
		const UsbResult result = transport_.ControlIn(requestType, request, 0, index, reply, replySize,
		                                              deadline.Wait(timeouts_.transferMs));
		if (!Succeeded(result.status) || result.transferred < 1)
			return false;
		if (reply[0] == kStatusSuccess)
			return true;
		if (reply[0] != kStatusPending)
			return false;
		if (drainsBulkIn && result.transferred > 1 && (reply[1] & kBulkInFifoNotEmpty) != 0)
			DrainBulkIn(deadline, false);
		else
			clock_.SleepMs(deadline.Wait(timeouts_.pollDelayMs));
	}
	return false;
}

UsbtmcSession::AbortOutcome UsbtmcSession::AbortBulkIn(std::uint8_t tag, const Deadline &deadline)
{
	const std::uint8_t endpoint = transport_.EndpointAddress(Endpoint::BulkIn);
	const std::uint8_t status = Initiate(kRequestTypeClassEndpointIn, kInitiateAbortBulkIn, tag, endpoint,
	                                     kInitiateAbortReplySize, deadline);
	if (status == kStatusFailed) {
		// "No transfer in progress": a slow device may still be about to
		// answer. What comes while Bulk-IN settles is dropped; an answer
		// later than that is skipped by the next read, as stale.
		DrainBulkIn(deadline, false);
		return deviceGone_ ? AbortOutcome::NotIdle : AbortOutcome::NothingInProgress;
	}
	if (status != kStatusSuccess)
		return AbortOutcome::NotIdle;
	DrainBulkIn(deadline, false);
	return WaitForStatus(kRequestTypeClassEndpointIn, kCheckAbortBulkInStatus, endpoint, kCheckAbortReplySize, true,
	                     deadline)
	        ? AbortOutcome::Aborted
	        : AbortOutcome::NotIdle;
}

bool UsbtmcSession::AbortBulkOut(std::uint8_t tag, const Deadline &deadline)
{
	const std::uint8_t endpoint = transport_.EndpointAddress(Endpoint::BulkOut);
	// Whatever else the device answers, Bulk-OUT did not take the transfer:
	// "no transfer in progress" (FAILED) does not make it idle, the clear
	// must.
	const std::uint8_t status = Initiate(kRequestTypeClassEndpointIn, kInitiateAbortBulkOut, tag, endpoint,
	                                     kInitiateAbortReplySize, deadline);
	if (status != kStatusSuccess ||
	    !WaitForStatus(kRequestTypeClassEndpointIn, kCheckAbortBulkOutStatus, endpoint, kCheckAbortReplySize, false,
	                   deadline))
		return false;
	// The abort leaves Bulk-OUT halted until the host clears it.
	return Succeeded(transport_.ClearHalt(Endpoint::BulkOut));
}

void UsbtmcSession::ResetDevice()
{
	Succeeded(transport_.ResetDevice());
	boundaryZlp_ = BoundaryZlp::Unknown;  // a device after a reset is learned anew
}

// The device heard nothing of this query: not a byte, not a ZLP, came on
// Bulk-IN since it was asked for a reply (a late answer, skipped as stale,
// or drained, counts as an answer), and the abort found nothing in
// progress. One such query is a device that is slow, or a measurement
// longer than the timeout. A second in a row is a device that is not in
// step, whose firmware cannot get out by itself: it gets the clear, and the
// reset when the clear is not answered.
bool UsbtmcSession::DeafAcrossQueries()
{
	if (heard_)
		return false;
	return ++silentQueries_ >= kSilentQueriesBeforeClear;
}

// Brings the device back in step after a transfer on `endpoint` failed: a
// stall is cleared with clear-halt, anything else is aborted (after draining
// what an out-of-step device sent); when that does not leave the endpoint
// idle the device is cleared, and failing that reset. The abort has half of
// the recovery time, the clear what is left.
void UsbtmcSession::Recover(Endpoint endpoint, Fault fault, std::uint8_t tag)
{
	transferEndOpen_ = false;
	if (deviceGone_)
		return;
	const Deadline recovery(clock_, timeouts_.RecoveryMs());
	// A command the device would not take may be its way of waiting for a
	// zero-length packet: look for one again after the next full transfer.
	if (endpoint == Endpoint::BulkOut && fault == Fault::Timeout)
		boundaryZlp_ = BoundaryZlp::Unknown;
	if (fault == Fault::Stall) {
		if (Succeeded(transport_.ClearHalt(endpoint)))
			return;
	} else {
		const Deadline abort(recovery, timeouts_.RecoveryMs() / 2);
		if (fault == Fault::OutOfStep && endpoint == Endpoint::BulkIn)
			DrainBulkIn(abort, false);
		if (endpoint == Endpoint::BulkOut) {
			if (AbortBulkOut(tag, abort))
				return;
		} else {
			const AbortOutcome aborted = AbortBulkIn(tag, abort);
			if (aborted == AbortOutcome::Aborted)
				return;
			if (aborted == AbortOutcome::NothingInProgress && !DeafAcrossQueries())
				return;
		}
	}
	silentQueries_ = 0;
	if (!deviceGone_ && !ClearDevice(recovery).ok && !deviceGone_)
		ResetDevice();
}
