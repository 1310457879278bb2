#include "usbtmc_session.h"

#include <algorithm>
#include <cstring>

using namespace usbtmc;

UsbtmcSession::UsbtmcSession(UsbTransport &transport, SessionClock &clock, UsbtmcTimeouts timeouts,
                             std::size_t replyCapacity)
        : replyCapacity_(std::clamp(replyCapacity, kMinReplyCapacity, kMaxReply)),
          pipes_(transport, clock, timeouts, PaddedSize(kHeaderSize + replyCapacity_)), zlps_(pipes_),
          recovery_(pipes_, zlps_)
{
	// READ_STATUS_BYTE's bTags start where the clock says, not at the same
	// one in every process: a notification an earlier process gave up on
	// seldom carries the one asked for next.
	constexpr std::uint64_t kStatusTags = kLastStatusTag - kFirstStatusTag + 1;
	statusTag_ = static_cast<std::uint8_t>(kFirstStatusTag - 1 + clock.NowMs() % kStatusTags);
}

std::uint8_t UsbtmcSession::NextBulkTag()
{
	tag_ = NextTag(tag_);
	abortedTags_.reset(tag_);  // the bTag names a new message from now on
	return tag_;
}

void UsbtmcSession::Note(SessionNotice notice)
{
	noticesNoted_ |= static_cast<unsigned>(notice);
}

bool UsbtmcSession::Noted(SessionNotice notice) const
{
	return (noticesNoted_ & static_cast<unsigned>(notice)) != 0;
}

std::optional<SessionNotice> UsbtmcSession::TakeNotice()
{
	const unsigned untaken = noticesNoted_ & ~noticesTaken_;
	if (untaken == 0)
		return std::nullopt;
	const unsigned first = untaken & (~untaken + 1);  // its lowest bit
	noticesTaken_ |= first;
	return static_cast<SessionNotice>(first);
}

void UsbtmcSession::BeginCall()
{
	failure_ = {};
	resetsBeforeCall_ = recovery_.Resets();
}

// After the recovery, if any: whether it reset the device, and whether the
// device went away on the way, which outweighs what the transfer said.
void UsbtmcSession::NoteFailure(SessionFailure::Cause cause, bool reading)
{
	failure_.cause = pipes_.DeviceGone() ? SessionFailure::Cause::Gone : cause;
	failure_.reading = reading;
	failure_.heard = reading && pipes_.Heard();
	failure_.reset = recovery_.Resets() != resetsBeforeCall_;
}

// A transfer that failed, having moved `moved` bytes: the cause its status
// gives a read (a device gone is noted by the pipes, and outweighs it).
void UsbtmcSession::NoteFailure(UsbStatus status, bool reading, std::size_t moved)
{
	NoteFailure(CauseOf(Classify({status, moved})), reading);
	failure_.nothingMoved = moved == 0;
}

int UsbtmcSession::VendorRead(int request, int value, int index, int length, unsigned char *data)
{
	BeginCall();
	if (length < 0 || (length > 0 && data == nullptr))
		return 0;
	if (length > kLongestVendorRead) {
		failure_.cause = SessionFailure::Cause::TooLong;
		failure_.nothingMoved = true;
		return 0;
	}
	if (length > 0)
		std::memset(data, 0, static_cast<std::size_t>(length));
	const UsbResult result = pipes_.Control(kRequestTypeVendorDeviceIn, static_cast<std::uint8_t>(request),
	                                        static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(index),
	                                        data, static_cast<std::uint16_t>(length), pipes_.Timeouts().vendorMs);
	if (result.status != UsbStatus::Ok) {
		NoteFailure(result.status, true, result.transferred);
		return 0;
	}
	return static_cast<int>(result.transferred);
}

// Sends one Bulk-OUT message; on failure recovers, and returns how the
// transfer ended (Ok, or what went wrong).
UsbStatus UsbtmcSession::SendBulkOut(MsgId msgId, std::uint8_t tag, std::uint32_t transferSize, std::uint8_t attributes,
                                     const unsigned char *payload, std::size_t size, const Deadline &deadline)
{
	EncodeBulkOut(msgId, tag, transferSize, attributes, payload, size, outBuffer_);
	const UsbResult sent =
	        leftMayBlock_ ? SendFirst(deadline) : pipes_.Send(outBuffer_.data(), outBuffer_.size(), deadline);
	if (sent.status != UsbStatus::Ok) {
		UsbtmcRecovery::Fault fault = UsbtmcRecovery::Fault::Timeout;
		if (sent.status == UsbStatus::Stall)
			fault = UsbtmcRecovery::Fault::Stall;
		else if (sent.status == UsbStatus::Timeout && sent.transferred == 0)
			fault = UsbtmcRecovery::Fault::NotTaken;
		recovery_.Recover(Endpoint::BulkOut, fault, tag);
		NoteFailure(sent.status, false, sent.transferred);
	}
	return sent.status;
}

void UsbtmcSession::SkipLeftReplies()
{
	// A halt an earlier program left on Bulk-IN would cost the first reply:
	// asked for (every device answers GET_STATUS for its endpoints; one that
	// does not is taken as not halted), and cleared.
	unsigned char status[kGetStatusReplySize] = {};
	const UsbResult asked = pipes_.Control(kRequestTypeStandardEndpointIn, kGetStatus, 0,
	                                       pipes_.Interface().EndpointAddress(Endpoint::BulkIn), status,
	                                       sizeof status, pipes_.Timeouts().vendorMs);
	if (asked.status == UsbStatus::Ok && asked.transferred >= 1 && (status[0] & kEndpointHalted) != 0)
		pipes_.ClearHalt(Endpoint::BulkIn);
	leftMayBlock_ = true;
}

// The first message of the session, on a device that may hold a reply an
// earlier program left: most devices take it at once, and the first read
// skips that reply by its bTag. One that takes no message while such a
// reply waits (it NAKs) has it read and dropped, a halt left on Bulk-IN
// cleared, and the message sent again within the call's budget. A device
// with nothing left pays nothing for the look.
UsbResult UsbtmcSession::SendFirst(const Deadline &deadline)
{
	leftMayBlock_ = false;
	const UsbResult first = pipes_.Send(outBuffer_.data(), outBuffer_.size(),
	                                    Deadline(deadline, UsbtmcTimeouts::kLeftReplyRefusalMs));
	if (first.status != UsbStatus::Timeout || first.transferred != 0)
		return first;
	const Deadline look(deadline, pipes_.Timeouts().RecoveryMs());
	if (pipes_.Drain(look, DrainUntil::Quiet, UsbtmcTimeouts::kLeftReplyQuietMs) == UsbStatus::Stall)
		pipes_.ClearHalt(Endpoint::BulkIn);
	return pipes_.Send(outBuffer_.data(), outBuffer_.size(), deadline);
}

bool UsbtmcSession::WriteMessage(const unsigned char *data, int length)
{
	BeginCall();
	// A device that sends no header answers a command at once: that answer
	// is taken off Bulk-IN before the next message, so that the next
	// query's reply is its own.
	if (commandAnswerWaits_) {
		commandAnswerWaits_ = false;
		pipes_.Drain(Deadline(pipes_.Clock(), UsbtmcTimeouts::kLeftReplyQuietMs), DrainUntil::ShortPacket,
		             UsbtmcTimeouts::kLeftReplyQuietMs);
	}
	if (replyRequested_)
		staleMayWait_ = true;  // a reply asked for and never read is given up
	replyRequested_ = false;
	requestWithheld_ = false;
	if (length < 0 || (length > 0 && data == nullptr))
		return false;
	if (length == 0)
		return true;  // TransferSize must not be 0: there is nothing to send
	const auto size = static_cast<std::size_t>(length);
	const Deadline deadline(pipes_.Clock(), pipes_.Timeouts().CallTransfersMs());
	commandTag_ = NextBulkTag();
	const bool sent = SendBulkOut(kDevDepMsgOut, commandTag_, static_cast<std::uint32_t>(size), kAttributeEom, data,
	                              size, deadline) == UsbStatus::Ok;
	commandAnswerWaits_ = sent && Noted(SessionNotice::NoHeader);
	return sent;
}

bool UsbtmcSession::SendRequest(std::uint8_t tag, std::uint32_t size, const Deadline &deadline)
{
	return SendBulkOut(kRequestDevDepMsgIn, tag, size, 0, nullptr, 0, deadline) == UsbStatus::Ok;
}

bool UsbtmcSession::RequestMessage()
{
	BeginCall();
	replyRequested_ = false;
	commandAnswerWaits_ = false;  // the command's answer is this query's reply
	if (withholdRequest_) {
		// The device still holds the last exchange's request: its reply
		// to this command carries that request's bTag, and it is in step
		// again. The read asks after all if nothing comes for it.
		withholdRequest_ = false;
		requestWithheld_ = true;
		replyRequested_ = true;
		return true;
	}
	const std::uint8_t tag = NextBulkTag();
	const Deadline deadline(pipes_.Clock(), pipes_.Timeouts().CallTransfersMs());
	if (!SendRequest(tag, static_cast<std::uint32_t>(replyCapacity_), deadline)) {
		staleMayWait_ = true;  // the device may have taken it all the same
		return false;
	}
	replyRequested_ = true;
	requestTag_ = tag;
	return true;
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

// A read that failed, as the recovery ladder takes it.
UsbtmcRecovery::Fault UsbtmcSession::FaultOf(ReadOutcome outcome)
{
	switch (outcome) {
	case ReadOutcome::Stall:
		return UsbtmcRecovery::Fault::Stall;
	case ReadOutcome::OutOfStep:
		return UsbtmcRecovery::Fault::OutOfStep;
	default:
		return UsbtmcRecovery::Fault::Timeout;
	}
}

SessionFailure::Cause UsbtmcSession::CauseOf(ReadOutcome outcome)
{
	switch (outcome) {
	case ReadOutcome::Ok:
	case ReadOutcome::Headerless:
		return SessionFailure::Cause::None;
	case ReadOutcome::Timeout:
		return SessionFailure::Cause::Timeout;
	case ReadOutcome::Stall:
		return SessionFailure::Cause::Refused;
	case ReadOutcome::OutOfStep:
		return SessionFailure::Cause::OutOfStep;
	case ReadOutcome::Failed:
		break;
	}
	return SessionFailure::Cause::Failed;
}

// Copies the payload bytes among the transfer's bytes [streamAt, streamAt +
// count), which are in the pipes' buffer: header and alignment are dropped, and so
// is what lies beyond the sink's room.
void UsbtmcSession::TakePayload(std::size_t streamAt, std::size_t count, std::size_t size, Sink sink)
{
	if (sink.out == nullptr)
		return;
	const std::size_t begin = std::max(streamAt, kHeaderSize);
	const std::size_t end = std::min(streamAt + count, kHeaderSize + std::min(size, sink.room));
	if (begin < end)
		std::memcpy(sink.out + (begin - kHeaderSize), pipes_.Received() + (begin - streamAt), end - begin);
}

// The room for a ZLP that a read may ask for beyond a transfer's bytes. Not
// while a transfer that answers another request may wait: a device that
// leaves out its ZLP then has the start of ours right behind it, and a read
// with room would take it with the other.
std::size_t UsbtmcSession::Room() const
{
	return staleMayWait_ ? 0 : zlps_.Room();
}

// Reads up to the header of the transfer that answers the request `tag`
// (a continuation may also carry `previousTag`, the request before). What
// comes first and is not that header is skipped to the end of its transfer:
// zero-length packets, a transfer that answers another request (a late one,
// or one that an earlier program left in the device), and bytes that are no
// header at all (what is left of a transfer that was never read to its end).
// On Ok the transfer's first bytes are in the pipes' buffer.
UsbtmcSession::ReadOutcome UsbtmcSession::ReadHeader(std::uint8_t tag, std::uint8_t previousTag, std::uint32_t asked,
                                                     const Deadline &deadline, InTransfer &transfer)
{
	// The first packet(s): as much as holds a header, and a short reply (and
	// its ZLP, from a device known to send one). When nothing but our answer
	// can be waiting, a device known to end every transfer with a short
	// packet or a ZLP is read in one large read: one Bulk-IN transfer a
	// reply, as hosts that read large make, up to kLargeFirstRead; the rest
	// of a longer one comes in the next.
	const std::size_t room = Room();
	const std::size_t first =
	        room > 0 ? std::min(pipes_.Capacity(), kLargeFirstRead) : pipes_.WholePackets(kHeaderSize);
	int zeroLength = 0;
	for (;;) {
		if (deadline.Passed())
			return ReadOutcome::Timeout;
		UsbResult result = pipes_.Receive(first, deadline.Wait(pipes_.Timeouts().transferMs));
		const bool missedZlp = zlps_.Missed(result, room);
		if (missedZlp)
			result.status =
			        UsbStatus::Ok;  // whole packets in, then nothing: kept if they hold the transfer
		if (result.status != UsbStatus::Ok)
			return Classify(result);
		zlps_.TransferEnded();
		if (result.transferred == 0) {
			if (++zeroLength > kMaxZeroLengthPackets)
				return ReadOutcome::OutOfStep;
			continue;
		}
		const std::optional<Header> found = HeaderAt(pipes_.Received(), result.transferred, Direction::In);
		// The first bytes of a reply, without a header (not even a broken
		// one), from a device that has never sent a whole transfer with one:
		// its reply, as it came (some firmware sends no header at all).
		if (!found && !headerSeen_ && previousTag == 0 && !skippedStale_ &&
		    !BeginsWithAMsgId(pipes_.Received(), result.transferred)) {
			transfer = InTransfer{Header{}, result.transferred, !pipes_.EndsTransfer(result)};
			return ReadOutcome::Headerless;
		}
		if (!found) {
			// No header: the rest of a transfer, or surplus bytes after one.
			if (!pipes_.EndsTransfer(result))
				pipes_.Drain(Deadline(deadline, pipes_.Timeouts().transferMs), DrainUntil::ShortPacket);
			continue;
		}
		const Header &header = *found;
		transfer = InTransfer{header, result.transferred, result.transferred == first};
		if (missedZlp) {
			if (result.transferred < kHeaderSize + header.transferSize)
				return ReadOutcome::Timeout;  // the rest never came
			zlps_.Forget();
			transfer.full = false;
		}
		if (header.tag == tag || (previousTag != 0 && header.tag == previousTag))
			return ReadOutcome::Ok;
		// A request the device said it aborted, and kept: the device
		// answers one request behind, and this is the answer to the
		// command just sent (a textbook device sends nothing for an
		// aborted request, late or not).
		if (abortedTags_.test(header.tag) && previousTag == 0) {
			abortedTags_.reset(header.tag);
			transfer.heldTag = true;
			return ReadOutcome::Ok;
		}
		// Some firmware answers with the bTag of the command just sent, not
		// the request's: exactly that one is taken (a late answer to an
		// earlier query carries an earlier bTag), and said once.
		if (header.tag == commandTag_ && commandTag_ != 0 && header.transferSize <= asked) {
			transfer.commandTag = true;
			return ReadOutcome::Ok;
		}
		skippedStale_ = true;
		// The answer to some other request: read to its end and drop it,
		// then look for ours. It may claim more than any request of ours
		// asks for (another program asked for it): it is read a buffer at a
		// time, within the call's time.
		const ReadOutcome skipped = ReadBody(transfer, Sink{nullptr, 0}, deadline);
		if (skipped != ReadOutcome::Ok)
			return skipped;
	}
}

// The reply of a device that sends no header: the bytes in, and the rest of
// the transfer they begin (up to its short packet), as they came, up to the
// sink's room (the rest read and dropped). Returns how many are stored.
std::size_t UsbtmcSession::TakeHeaderless(const InTransfer &transfer, Sink sink, const Deadline &deadline)
{
	std::size_t got = 0;
	const auto take = [&](std::size_t count) {
		const std::size_t stored = std::min(count, sink.room - std::min(got, sink.room));
		if (stored > 0)
			std::memcpy(sink.out + got, pipes_.Received(), stored);
		got += count;
	};
	take(transfer.got);
	bool more = transfer.full;
	while (more && !deadline.Passed()) {
		const UsbResult result =
		        pipes_.Receive(pipes_.Capacity(), deadline.Wait(UsbtmcTimeouts::kDrainQuietMs));
		// What came in a read that ended or timed out; a babbling one
		// (overflow) or a failed one brought nothing to show.
		if (result.status == UsbStatus::Ok || result.status == UsbStatus::Timeout)
			take(result.transferred);
		more = result.status == UsbStatus::Ok && !pipes_.EndsTransfer(result);
	}
	return std::min(got, sink.room);
}

// Where a reply that answers another request may wait (at open, or after a
// query that failed), a transfer with the command's bTag may be such a
// reply that carries it by chance: the answer to our request would follow
// it at once. Its first bytes, if it does (anything else that comes is
// dropped).
std::optional<UsbtmcSession::InTransfer> UsbtmcSession::OwnReplyBehind(std::uint8_t tag, const Deadline &deadline)
{
	const std::size_t first = pipes_.WholePackets(kHeaderSize);
	const Deadline look(deadline, UsbtmcTimeouts::kLeftReplyQuietMs);
	UsbResult result{UsbStatus::Timeout, 0};
	// The ZLP that ends a transfer filling its last packet may come first.
	for (int zeroLength = 0; zeroLength <= 1 && !look.Passed(); ++zeroLength) {
		result = pipes_.Receive(first, look.Wait(UsbtmcTimeouts::kLeftReplyQuietMs));
		if (result.status != UsbStatus::Ok || result.transferred > 0)
			break;
	}
	zlps_.TransferEnded();
	if (result.status != UsbStatus::Ok || result.transferred == 0)
		return std::nullopt;
	const std::optional<Header> header = HeaderAt(pipes_.Received(), result.transferred, Direction::In);
	if (!header || header->tag != tag) {
		if (!pipes_.EndsTransfer(result))
			pipes_.Drain(Deadline(deadline, pipes_.Timeouts().transferMs), DrainUntil::ShortPacket);
		return std::nullopt;
	}
	return InTransfer{*header, result.transferred, result.transferred == first, false};
}

// Reads the rest of a transfer whose first bytes are in: exactly what
// remains, in whole packets, however many reads the device takes to send it,
// and never more than the pipes' buffer holds at once. A short packet ends it once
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
		const std::size_t room = Room();
		const std::size_t wanted = std::min(pipes_.WholePackets(end - transfer.got) + room, pipes_.Capacity());
		UsbResult result = pipes_.Receive(wanted, deadline.Wait(pipes_.Timeouts().transferMs));
		const bool missedZlp = zlps_.Missed(result, room) && transfer.got + result.transferred >= whole;
		if (missedZlp) {
			result.status = UsbStatus::Ok;  // the transfer is in: only its ZLP did not come
			zlps_.Forget();
		}
		if (result.status != UsbStatus::Ok)
			return Classify(result);
		TakePayload(transfer.got, result.transferred, size, sink);
		transfer.got += result.transferred;
		transfer.full = result.transferred == wanted;
		// A read with room for the ZLP that ended before it was full ended at
		// the ZLP (or a short packet), or waited for one in vain.
		if ((pipes_.EndsTransfer(result) || (room > 0 && result.transferred < wanted)) && transfer.got >= whole)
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
		pipes_.Drain(Deadline(deadline, pipes_.Timeouts().transferMs), DrainUntil::ShortPacket);
	zlps_.TransferLeftOpen(transfer.got == end && transfer.full);
	return ReadOutcome::Ok;
}

// Reads one DEV_DEP_MSG_IN transfer answering the request `tag` for up to
// `asked` bytes; on Ok its header is in `transfer`. Its TransferSize is the
// payload read, kept or not.
UsbtmcSession::ReadOutcome UsbtmcSession::ReadTransfer(std::uint8_t tag, std::uint8_t previousTag, std::uint32_t asked,
                                                       Sink sink, const Deadline &deadline, InTransfer &transfer)
{
	ReadOutcome outcome = ReadHeader(tag, previousTag, asked, deadline, transfer);
	if (outcome != ReadOutcome::Ok)
		return outcome;
	if (transfer.header.transferSize > asked)
		return ReadOutcome::OutOfStep;
	outcome = ReadBody(transfer, sink, deadline);
	if (outcome == ReadOutcome::Ok) {
		headerSeen_ = true;
		// What follows a transfer with the command's bTag, where a reply to
		// another request may wait, is looked at by OwnReplyBehind.
		if (!transfer.commandTag || !staleMayWait_)
			zlps_.TakeAfterTransfer(deadline);
	}
	return outcome;
}

bool UsbtmcSession::ReadMessage(unsigned char *data, int &length)
{
	BeginCall();
	if (!replyRequested_ || data == nullptr)
		return false;
	replyRequested_ = false;
	skippedStale_ = false;
	pipes_.BeginQuery();
	const Deadline deadline(pipes_.Clock(), pipes_.Timeouts().CallTransfersMs());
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
			tag = NextBulkTag();
			if (!SendRequest(tag, asked, deadline))
				return false;
		}
		InTransfer transfer;
		const Sink sink{data + (replyCapacity_ - room), room};
		ReadOutcome outcome = ReadOutcome::Timeout;
		if (first && requestWithheld_) {
			// The reply to the request the device holds comes at once, or
			// the device holds none: then the request goes out now.
			requestWithheld_ = false;
			outcome = ReadTransfer(tag, previousTag, asked, sink,
			                       Deadline(deadline, UsbtmcTimeouts::kLeftReplyQuietMs), transfer);
			if (outcome == ReadOutcome::Timeout && !pipes_.Heard()) {
				tag = NextBulkTag();
				if (!SendRequest(tag, asked, deadline))
					return false;
				requestTag_ = tag;
				outcome = ReadTransfer(tag, previousTag, asked, sink, deadline, transfer);
			}
		} else {
			outcome = ReadTransfer(tag, previousTag, asked, sink, deadline, transfer);
		}
		if (outcome == ReadOutcome::Headerless) {
			Note(SessionNotice::NoHeader);
			length = static_cast<int>(TakeHeaderless(transfer, sink, deadline));
			staleMayWait_ = false;
			return true;
		}
		if (outcome != ReadOutcome::Ok) {
			// Its answer may still come, late.
			staleMayWait_ = true;
			// What the device sent of its own accord, before the recovery:
			// the ZLP some send in answer to an abort is no part of a reply.
			const bool heard = pipes_.Heard();
			if (outcome != ReadOutcome::Failed) {
				recovery_.Recover(Endpoint::BulkIn, FaultOf(outcome), tag);
				if (const std::uint8_t aborted = recovery_.AbortedBulkIn())
					abortedTags_.set(aborted);
			}
			// A reply that filled the buffer and would not end is cut there.
			if (room > 0 || pipes_.DeviceGone()) {
				NoteFailure(CauseOf(outcome), true);
				failure_.heard = heard;
				failure_.skippedOther = skippedStale_;
				return false;
			}
			length = static_cast<int>(replyCapacity_);
			return true;
		}
		if (transfer.heldTag) {
			Note(SessionNotice::Lagging);
			withholdRequest_ = true;
		}
		if (transfer.commandTag) {
			// Taken for the answer, unless the request's own comes right
			// behind it.
			std::optional<InTransfer> ours;
			if (first && staleMayWait_)
				ours = OwnReplyBehind(tag, deadline);
			if (ours && ours->header.transferSize <= asked &&
			    ReadBody(*ours, sink, deadline) == ReadOutcome::Ok)
				transfer = *ours;
			else
				Note(SessionNotice::CommandTag);
		}
		const std::size_t stored = transfer.header.transferSize;
		total += stored;
		// An empty transfer without EOM would repeat forever: the reply ends
		// there too.
		if ((transfer.header.attributes & kAttributeEom) != 0 || stored == 0) {
			length = static_cast<int>(std::min(total, replyCapacity_));
			// The answer came, and nothing before it: the device is in step.
			staleMayWait_ = staleMayWait_ && skippedStale_;
			return true;
		}
	}
}
