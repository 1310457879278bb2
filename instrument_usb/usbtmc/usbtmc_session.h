// The USBTMC protocol over one claimed interface, shaped for the four
// functions of the instrument library:
//
//   WriteUSB type 1  -> WriteCommand: one DEV_DEP_MSG_OUT transfer with EOM
//   WriteUSB type 2  -> RequestReply: one REQUEST_DEV_DEP_MSG_IN
//   ReadUSB          -> ReadReply: the DEV_DEP_MSG_IN transfers of the reply
//   Vendor_Request_Read -> VendorRead: a vendor control-IN request
//
// It is written for the instruments people own, not only for the class text:
// a transfer is complete when its TransferSize bytes are in, however the
// device splits it into packets, and a short packet ends it whether the
// alignment bytes came or not; the zero-length packet after a transfer that
// fills its last packet is taken at once, since some devices take no command
// until it is. Zero-length packets before a header, transfers that answer
// another request (late, or left by an earlier program), bytes that are no
// header, surplus bytes and short control answers are taken in stride. A
// transfer that times out is aborted (ABORT_BULK_IN or ABORT_BULK_OUT); when
// the abort does not leave the endpoint idle the device is cleared
// (INITIATE_CLEAR), and failing that reset, so that the call fails but the
// next exchange starts in step. Every wait is bounded by the time budget
// below, and no length a device sends sizes a read beyond its buffer.
#pragma once

#include "session_clock.h"
#include "usb_transport.h"
#include "usbtmc_protocol.h"

#include <InstrumentUsb.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The time budget of the session, named once. With the transfer timeout T:
// one wait for the device takes at most T; the transfers of one call take at
// most 3 T between them (a long reply from a slow device may need more than
// T, never more than that); recovery after a fault takes at most
// RecoveryMs(), up to a second. So a query the device never answers fails
// within T + RecoveryMs(), and no call takes longer than 3 T + 1 s, whatever
// the device does.
struct UsbtmcTimeouts {
	unsigned transferMs;  // T: each bulk transfer and class request
	unsigned vendorMs;  // the vendor read
	unsigned pollDelayMs;  // between two status checks while the device says PENDING

	static constexpr unsigned kTransferTimeoutsPerCall = 3;
	static constexpr unsigned kMaxRecoveryMs = 1000;
	static constexpr unsigned kMinRecoveryMs = 100;  // enough for a few control transfers
	// A drain read that sees nothing for this long finds Bulk-IN empty; a
	// device that sends a zero-length packet after a transfer that fills its
	// last packet has sent it by then.
	static constexpr unsigned kDrainQuietMs = 50;

	// The vendor read is a plain control request that any device answers at
	// once: it waits no longer than a second.
	static constexpr unsigned kLongestVendorMs = 1000;
	static constexpr unsigned kPollDelayMs = 10;

	static constexpr UsbtmcTimeouts ForTransferTimeout(unsigned transferMs)
	{
		return {transferMs, std::min(transferMs, kLongestVendorMs), kPollDelayMs};
	}

	unsigned CallTransfersMs() const { return kTransferTimeoutsPerCall * transferMs; }
	unsigned RecoveryMs() const { return std::clamp(transferMs, kMinRecoveryMs, kMaxRecoveryMs); }
};

class UsbtmcSession {
public:
	// The most a reply may hold: the caller's buffer.
	static constexpr std::size_t kMaxReply = INSTRUMENT_USB_MAX_REPLY;
	static constexpr std::size_t kMinReplyCapacity = 1;
	// Zero-length packets skipped before a header (or inside a transfer)
	// before the device counts as out of step.
	static constexpr int kMaxZeroLengthPackets = 8;
	// Bulk-OUT packets of a high-speed device are 512 bytes; a device that
	// declares less must get pieces of at most its own packet size.
	static constexpr std::size_t kHighSpeedBulkPacket = 512;
	// Queries in a row that the device hears nothing of, its abort finding
	// nothing in progress, before it gets the clear (and, unanswered, the
	// reset).
	static constexpr int kSilentQueriesBeforeClear = 2;

	// `replyCapacity` is the size of the caller's reply buffer: the library's
	// is kMaxReply; tests and fuzzing give smaller ones.
	UsbtmcSession(UsbTransport &transport, SessionClock &clock, UsbtmcTimeouts timeouts,
	              std::size_t replyCapacity = kMaxReply);

	// Returns the number of bytes read, 0 on failure. `data` is cleared first.
	int VendorRead(int request, int value, int index, int length, unsigned char *data);
	bool WriteCommand(const unsigned char *data, int length);
	bool RequestReply();
	// Stores the reply (at most the reply capacity) and its length.
	bool ReadReply(unsigned char *data, int &length);

	// The device went away: the session is of no more use.
	bool DeviceGone() const { return deviceGone_; }

	// The class requests that the bench tools send (instrument-control),
	// each within the time budget of a call. What came back, for the tool to
	// say: `step` names the request or transfer that failed.
	struct RequestResult {
		bool ok = false;
		const char *step = "";
		UsbStatus transfer = UsbStatus::Ok;  // how that transfer ended
		bool answered = false;  // it answered a USBTMC_status: `status`
		std::uint8_t status = 0;
	};
	RequestResult GetCapabilities(usbtmc::Capabilities &capabilities);
	// READ_STATUS_BYTE; the byte comes on interrupt-IN where the interface
	// has that endpoint, in the control answer otherwise.
	RequestResult ReadStatusByte(std::uint8_t &statusByte);
	// INITIATE_CLEAR, CHECK_CLEAR_STATUS until done, then Bulk-OUT's halt
	// cleared.
	RequestResult Clear();
	// A request answered by its USBTMC_status alone: REN_CONTROL (with
	// `value`), GO_TO_LOCAL, LOCAL_LOCKOUT, INDICATOR_PULSE.
	RequestResult StatusRequest(std::uint8_t request, std::uint16_t value);
	// The USB488 TRIGGER message on Bulk-OUT.
	RequestResult Trigger();

private:
	enum class ReadOutcome {
		Ok,
		Timeout,
		Stall,
		OutOfStep,  // a TransferSize beyond what was asked, more than a packet holds, or endless ZLPs
		Failed,
	};
	enum class Fault { Timeout, Stall, OutOfStep };
	// Whether the device ends a transfer that fills its last packet with a
	// zero-length packet, as the class says, or sends nothing more.
	enum class BoundaryZlp { Unknown, Sent, NotSent };

	// Where the payload of the transfer being read goes.
	struct Sink {
		unsigned char *out;
		std::size_t room;  // bytes beyond this are read and dropped
	};
	// The DEV_DEP_MSG_IN transfer being read: its header and how far it has
	// come. Its bytes land in inBuffer_, one read at a time.
	struct InTransfer {
		usbtmc::Header header;
		std::size_t got = 0;  // bytes of the transfer in so far, header included
		bool full = false;  // the last read filled what it asked for: no short packet ended it
	};

	std::uint8_t TakeTag();
	bool SendRequest(std::uint8_t tag, std::uint32_t size, const Deadline &deadline);
	UsbStatus SendBulkOut(const unsigned char *data, std::size_t size, std::uint8_t tag, const Deadline &deadline);
	ReadOutcome ReadTransfer(std::uint8_t tag, std::uint8_t previousTag, std::uint32_t asked, Sink sink,
	                         const Deadline &deadline, InTransfer &transfer);
	ReadOutcome ReadHeader(std::uint8_t tag, std::uint8_t previousTag, const Deadline &deadline,
	                       InTransfer &transfer);
	ReadOutcome ReadBody(InTransfer &transfer, Sink sink, const Deadline &deadline);
	void TakeBoundaryZlp(const Deadline &deadline);
	std::size_t ZlpRoom() const;
	bool MissedZlp(const UsbResult &result, std::size_t room) const;
	void ForgetZlps();
	void TakePayload(std::size_t streamAt, std::size_t count, std::size_t size, Sink sink);
	ReadOutcome Classify(const UsbResult &result);
	UsbResult ReadBulkIn(std::size_t length, unsigned timeoutMs);
	bool EndsTransfer(const UsbResult &result) const;
	std::size_t WholePackets(std::size_t bytes) const;

	void Recover(Endpoint endpoint, Fault fault, std::uint8_t tag);
	RequestResult ControlRequest(const char *step, std::uint8_t request, std::uint16_t value, unsigned char *answer,
	                             std::uint16_t size, std::size_t &got);
	std::uint8_t Initiate(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                      std::uint16_t replySize, const Deadline &deadline, UsbStatus *transfer = nullptr);
	bool WaitForStatus(std::uint8_t requestType, std::uint8_t request, std::uint16_t index, std::uint16_t replySize,
	                   bool drainsBulkIn, const Deadline &deadline);
	enum class AbortOutcome {
		Aborted,  // the transfer aborted, Bulk-IN idle
		NothingInProgress,  // FAILED: the device says nothing was under way
		NotIdle,  // anything else: the clear must follow
	};
	AbortOutcome AbortBulkIn(std::uint8_t tag, const Deadline &deadline);
	bool DeafAcrossQueries();
	bool AbortBulkOut(std::uint8_t tag, const Deadline &deadline);
	RequestResult ClearDevice(const Deadline &deadline);
	void ResetDevice();
	void DrainBulkIn(const Deadline &deadline, bool toShortPacket);
	bool Succeeded(UsbStatus status);

	UsbTransport &transport_;
	SessionClock &clock_;
	UsbtmcTimeouts timeouts_;
	std::size_t replyCapacity_;
	std::size_t packet_;  // Bulk-IN wMaxPacketSize
	std::size_t outPiece_;  // the most one Bulk-OUT transfer carries
	std::uint8_t tag_ = 0;  // the next header takes NextTag(tag_)
	std::uint8_t statusTag_ = usbtmc::kLastStatusTag;  // READ_STATUS_BYTE's last bTag
	bool replyRequested_ = false;
	std::uint8_t requestTag_ = 0;
	bool deviceGone_ = false;
	// The last transfer read ended on a packet boundary and no short packet
	// has ended it yet: a ZLP, or a few surplus bytes, may still come.
	bool transferEndOpen_ = false;
	BoundaryZlp boundaryZlp_ = BoundaryZlp::Unknown;
	// Whether anything came on Bulk-IN during the query being read, and how
	// many queries in a row heard nothing at all (DeafAcrossQueries).
	bool heard_ = false;
	int silentQueries_ = 0;
	std::vector<unsigned char> outBuffer_;  // header, command, padding
	std::vector<unsigned char> inBuffer_;  // Bulk-IN reads land here
};
