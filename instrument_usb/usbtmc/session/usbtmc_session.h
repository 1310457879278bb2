// The USBTMC protocol over one claimed interface, shaped for the four
// functions of the instrument library:
//
//   WriteUSB type 1  -> WriteMessage: one DEV_DEP_MSG_OUT transfer with EOM
//   WriteUSB type 2  -> RequestMessage: one REQUEST_DEV_DEP_MSG_IN
//   ReadUSB          -> ReadMessage: the DEV_DEP_MSG_IN transfers of the reply
//   Vendor_Request_Read -> VendorRead: a vendor control-IN request
//
// and the class requests that the bench tools send.
//
// It is written for the instruments people own, not only for the class text:
// a transfer is complete when its TransferSize bytes are in, however the
// device splits it into packets, and a short packet ends it whether the
// alignment bytes came or not; the zero-length packet after a transfer that
// fills its last packet is taken at once, since some devices take no command
// until it is (usbtmc_zlp_learning.h). Zero-length packets before a header,
// transfers that answer another request (late, or left by an earlier
// program), bytes that are no header, surplus bytes and short control answers
// are taken in stride. A transfer that fails leaves the call failed and the
// device in step for the next (usbtmc_recovery.h). Every wait is bounded by
// the time budget (usbtmc_pipes.h), and no length a device sends sizes a read
// beyond its buffer.
//
// The layers, each calling only those below it:
//   usbtmc_session.cpp, usbtmc_class_requests.cpp  the exchange, the requests
//   usbtmc_recovery.cpp                            the ladder after a fault
//   usbtmc_zlp_learning.cpp                        what the device does at a packet boundary
//   usbtmc_pipes.cpp                               the transfers, bounded
#pragma once

#include "session_clock.h"
#include "usb_transport.h"
#include "usbtmc_failure.h"
#include "usbtmc_pipes.h"
#include "usbtmc_protocol.h"
#include "usbtmc_recovery.h"
#include "usbtmc_request_result.h"
#include "usbtmc_zlp_learning.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class UsbtmcSession {
public:
	// The most a reply may hold: the caller's buffer (the library checks
	// that this is the most its callers are promised).
	static constexpr std::size_t kMaxReply = 524288;
	static constexpr std::size_t kMinReplyCapacity = 1;
	// Zero-length packets skipped before a header (or inside a transfer)
	// before the device counts as out of step.
	static constexpr int kMaxZeroLengthPackets = 8;
	// The first read of a reply, once the device is known to end its
	// transfers: libusb gives a larger read to the kernel as several URBs of
	// this size where the kernel takes no larger ones, and cancels the rest
	// once a short packet ends the first, which costs more than the read.
	static constexpr std::size_t kLargeFirstRead = 16384;
	// Before READ_STATUS_BYTE: at most this many waiting notifications are
	// dropped, each looked for this long.
	static constexpr int kStaleNotificationsDropped = 8;
	static constexpr unsigned kStaleNotificationWaitMs = 1;

	// `replyCapacity` is the size of the caller's reply buffer: the library's
	// is kMaxReply; tests and fuzzing give smaller ones.
	UsbtmcSession(UsbTransport &transport, SessionClock &clock, UsbtmcTimeouts timeouts,
	              std::size_t replyCapacity = kMaxReply);

	// At open: what an earlier program asked for and never read is skipped.
	// Most devices take the first message all the same, and the first read
	// skips that reply by its bTag; one that takes no message while such a
	// reply waits has it read and dropped when it refuses the first message
	// (kLeftReplyRefusalMs), which is then sent again. Clears a halt left on
	// Bulk-IN, which would cost the first reply. A device with nothing left
	// pays no wait.
	void SkipLeftReplies();

	// The most a vendor read asks for: the largest control transfer that
	// both backends take (Linux's usbfs, a page; libusb's WinUSB backend,
	// MAX_CTRL_BUFFER_LENGTH). A longer one is refused before anything is
	// sent, on every platform alike.
	static constexpr int kLongestVendorRead = 4096;

	// Returns the number of bytes read, 0 on failure. `data` is cleared first.
	int VendorRead(int request, int value, int index, int length, unsigned char *data);
	bool WriteMessage(const unsigned char *data, int length);
	bool RequestMessage();
	// Stores the reply (at most the reply capacity) and its length.
	bool ReadMessage(unsigned char *data, int &length);

	// What the last calls met of how the device departs from the class
	// text, each notice once a session; none when nothing new.
	std::optional<SessionNotice> TakeNotice();

	// The device went away: the session is of no more use.
	bool DeviceGone() const { return pipes_.DeviceGone(); }
	// Why the last of the four calls above failed; Cause::None after one
	// that succeeded.
	const SessionFailure &LastFailure() const { return failure_; }

	// The class requests that the bench tools send (instrument-control),
	// each within the time budget of a call.
	using RequestResult = UsbtmcRequestResult;
	RequestResult GetCapabilities(usbtmc::Capabilities &capabilities);
	// READ_STATUS_BYTE; the byte comes on interrupt-IN where the interface
	// has that endpoint, in the control answer otherwise, and only the
	// notification that carries this request's bTag gives it: what waits on
	// interrupt-IN before the request is dropped. A service request
	// notification read on the way is kept (ServiceRequested).
	RequestResult ReadStatusByte(std::uint8_t &statusByte);
	// Waits up to `ms` on interrupt-IN for a service request notification
	// (SRQ), and gives the status byte it carries. Only where the interface
	// has that endpoint.
	RequestResult WaitForServiceRequest(unsigned ms, std::uint8_t &statusByte);
	bool HasInterruptIn() const { return pipes_.Interface().HasInterruptIn(); }
	// The status byte of the last service request notification read and
	// not yet waited for, if one came.
	std::optional<std::uint8_t> ServiceRequested() const { return serviceRequest_; }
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
		// The reply came without a header, from a device that has sent no
		// whole transfer with one: its first bytes are in the pipes' buffer.
		Headerless,
	};

	// Where the payload of the transfer being read goes.
	struct Sink {
		unsigned char *out;
		std::size_t room;  // bytes beyond this are read and dropped
	};
	// The DEV_DEP_MSG_IN transfer being read: its header and how far it has
	// come. Its bytes land in the pipes' buffer, one read at a time.
	struct InTransfer {
		usbtmc::Header header;
		std::size_t got = 0;  // bytes of the transfer in so far, header included
		bool full = false;  // the last read filled what it asked for: no short packet ended it
		bool commandTag = false;  // it carries the command's bTag, not the request's
		bool heldTag = false;  // it carries the bTag of a request the device said it aborted
	};

	std::uint8_t NextBulkTag();
	void Note(SessionNotice notice);
	bool Noted(SessionNotice notice) const;
	void BeginCall();
	void NoteFailure(SessionFailure::Cause cause, bool reading);
	void NoteFailure(UsbStatus status, bool reading, std::size_t moved);
	UsbResult SendFirst(const Deadline &deadline);
	UsbStatus SendBulkOut(usbtmc::MsgId msgId, std::uint8_t tag, std::uint32_t transferSize,
	                      std::uint8_t attributes, const unsigned char *payload, std::size_t size,
	                      const Deadline &deadline);
	bool SendRequest(std::uint8_t tag, std::uint32_t size, const Deadline &deadline);
	ReadOutcome ReadTransfer(std::uint8_t tag, std::uint8_t previousTag, std::uint32_t asked, Sink sink,
	                         const Deadline &deadline, InTransfer &transfer);
	ReadOutcome ReadHeader(std::uint8_t tag, std::uint8_t previousTag, std::uint32_t asked,
	                       const Deadline &deadline, InTransfer &transfer);
	ReadOutcome ReadBody(InTransfer &transfer, Sink sink, const Deadline &deadline);
	void TakePayload(std::size_t streamAt, std::size_t count, std::size_t size, Sink sink);
	std::size_t TakeHeaderless(const InTransfer &transfer, Sink sink, const Deadline &deadline);
	std::optional<InTransfer> OwnReplyBehind(std::uint8_t tag, const Deadline &deadline);
	std::size_t Room() const;
	static ReadOutcome Classify(const UsbResult &result);
	static UsbtmcRecovery::Fault FaultOf(ReadOutcome outcome);
	static SessionFailure::Cause CauseOf(ReadOutcome outcome);
	RequestResult ControlRequest(const char *step, std::uint8_t request, std::uint16_t value, unsigned char *answer,
	                             std::uint16_t size, std::size_t &got);
	UsbResult ReadNotification(unsigned char (&notification)[usbtmc::kStatusNotificationSize],
	                           const Deadline &deadline);

	std::size_t replyCapacity_;
	UsbtmcPipes pipes_;
	ZlpLearning zlps_;
	UsbtmcRecovery recovery_;
	std::uint8_t tag_ = 0;  // the next Bulk-OUT header takes NextTag(tag_)
	std::uint8_t statusTag_ = usbtmc::kLastStatusTag;  // READ_STATUS_BYTE's last bTag
	std::optional<std::uint8_t> serviceRequest_;  // a service request notification read, its status byte
	bool replyRequested_ = false;
	std::uint8_t requestTag_ = 0;
	// A transfer that answers some other request may wait on Bulk-IN before
	// ours: one an earlier program left, or the late answer to a query that
	// failed. Until a query is answered with nothing before it.
	bool staleMayWait_ = true;
	bool skippedStale_ = false;  // this query's read skipped such a transfer
	std::uint8_t commandTag_ = 0;  // the bTag of the last command message
	// The requests whose transfers the recovery aborted, the device saying
	// so, by bTag (until the bTag is used again): a reply that carries one
	// comes from a device that kept the request, and answers behind.
	std::bitset<256> abortedTags_;
	// Such a device holds the request the last exchange sent: the next
	// exchange sends none, and its reply carries that request's bTag.
	bool withholdRequest_ = false;
	bool requestWithheld_ = false;  // this exchange's request was withheld
	// A whole transfer with a header has been read in this session: bytes
	// without one are stale, never a reply.
	bool headerSeen_ = false;
	// A device that sends no header (SessionNotice::NoHeader) answers a
	// command too: that answer waits on Bulk-IN until the next message.
	bool commandAnswerWaits_ = false;
	unsigned noticesNoted_ = 0;  // each SessionNotice noted
	unsigned noticesTaken_ = 0;
	bool leftMayBlock_ = false;  // SkipLeftReplies: the first message may meet a reply left unread
	std::vector<unsigned char> outBuffer_;  // header, command, padding
	SessionFailure failure_;
	unsigned resetsBeforeCall_ = 0;
};
