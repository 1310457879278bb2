// A USBTMC instrument as the host sees it on the wire: what its Bulk-OUT
// endpoint takes, what its Bulk-IN endpoint sends packet by packet, and how
// it answers control requests. Both test devices are built on it: the
// packet-level fake transport of the protocol tests, and the device that
// umockdev presents to libusb. It knows nothing of either.
//
// A textbook device follows USBTMC 1.0 and USB488: each REQUEST_DEV_DEP_MSG_IN
// gets at most the TransferSize it asks for (EOM=0 parts), transfers end with
// a short or zero-length packet, a new command drops an unread reply (the
// instrument queues -410), and the standard string descriptors,
// GET_CAPABILITIES and the abort and clear requests are answered. A
// personality makes it behave as a family of real instruments does instead.
#pragma once

#include "session_clock.h"
#include "simulated_usb_device.h"
#include "usb_transport.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

// What the device answers with: the instrument behind the USB interface.
class ModelInstrument {
public:
	virtual ~ModelInstrument() = default;
	// A complete command message.
	virtual void Execute(const std::string &message) = 0;
	// A reply request found no reply under way: the reply to the last
	// command, if it has one.
	virtual std::optional<std::string> TakeReply() = 0;
	// A new command arrived before the reply was sent in full.
	virtual void ReplyInterrupted() {}
	// The four bytes of vendor request 9.
	virtual std::array<unsigned char, 4> Status() = 0;
	// The IEEE 488.2 status byte, as READ_STATUS_BYTE gives it.
	virtual std::uint8_t StatusByte() { return Status()[0]; }
	// Whether the instrument requested service (SRQ) since this was last
	// asked, as its *SRE mask says it should.
	virtual bool TakeServiceRequest() { return false; }
};

// How a device departs from the class text. Each is named after what the
// device does on the wire.
enum class Personality {
	Textbook,
	// Runs at high speed with 64-byte bulk packets: on an xHCI host every
	// packet ends its read; a Bulk-OUT transfer over 64 bytes wedges Bulk-OUT
	// (NAK) until a reset.
	SixtyFourBytePacketsAtHighSpeed,
	ZeroLengthPacketsBeforeHeader,  // three ZLPs before every transfer
	NoShortPacketAtBoundary,  // no ZLP after a transfer that fills its last packet
	ContinuationEchoesPreviousTag,  // EOM=0 parts of 500 bytes; later parts carry the previous request's bTag
	TransferSizeCapped,  // never more than 300 bytes a transfer, whatever is asked
	EndsWithEmptyTransfer,  // never sets EOM: an empty transfer ends the reply
	SurplusBytesAfterTransfer,  // six stray bytes after every transfer's alignment
	ClearHangs,  // refuses aborts; INITIATE_CLEAR then stays PENDING for good
	AnswersLateAfterFailedAbort,  // the first reply comes only after the host gave up: abort FAILED, then it
	                              // arrives
	WedgedUnlessAborted,  // a reply request left unanswered wedges Bulk-IN until an abort, clear or reset
	ShortControlAnswers,  // abort answers of 1 byte, status answers of 7
	FreezesOnSetInterface,  // SET_INTERFACE, or SET_CONFIGURATION with the current value, freezes it until reset
	// Interface 1 in configuration 2, bulk IN 0x81 and OUT 0x01, OUT listed
	// first, no interrupt endpoint, strings at indexes 4 to 6 whose length
	// counts a NUL terminator.
	OddDescriptors,
	AbortPendsWithSilentFifo,  // INITIATE_ABORT_BULK_IN: PENDING for good, saying Bulk-IN holds data it never sends
	NoAlignmentBytes,  // a transfer is 12 + TransferSize bytes: the alignment bytes never come
	// Takes no Bulk-OUT transfer until the host has read the last reply to
	// its end, the ZLP after a transfer that fills its last packet included;
	// INITIATE_ABORT_BULK_OUT answers FAILED when no OUT transfer is under way.
	OutArmedAfterWholeReply,
	// INITIATE_ABORT_BULK_IN for a bTag of 128 or more answers
	// TRANSFER_NOT_IN_PROGRESS though the request pends; CHECK_ABORT_BULK_IN_STATUS
	// answers FAILED after an abort that worked; vendor requests stall.
	AbortAnswersLie,
	RejectsLongCommands,  // halts Bulk-OUT after the first packet of a command over 256 bytes
	// All four above at once, as one widely used open-source device stack does.
	SmallDeviceStack,
	// A firmware fault it cannot leave by itself: at its first request for a
	// reply its Bulk-OUT parser sticks. It takes Bulk-OUT transfers and does
	// nothing with them, NAKs Bulk-IN for ever, answers INITIATE_ABORT_BULK_IN
	// with FAILED (no transfer in progress) and INITIATE_CLEAR not at all;
	// its control endpoint answers the rest. A USB reset (or
	// SET_CONFIGURATION) brings it back, for good.
	DeafUntilReset,
	// Deaf as above, in the shape another firmware takes: from its first
	// request for a reply its Bulk-OUT NAKs every packet. Its aborts of
	// Bulk-OUT answer SUCCESS, and so do their checks, and clear-halt works,
	// but none of them cures it; INITIATE_ABORT_BULK_IN answers FAILED and
	// INITIATE_CLEAR is never answered. A USB reset (or SET_CONFIGURATION)
	// brings it back, for good.
	DeafNakUntilReset,
	// An instrument at work answers nothing but the standard requests: a
	// message that starts a measurement or a calibration ("*OPC?", "*CAL",
	// ":CAL...", ":MEAS...") keeps it busy for `busyMs`. Meanwhile its
	// control endpoint NAKs every class request (the aborts, the clear and
	// their checks), Bulk-OUT NAKs commands (a request for a reply fits its
	// buffer and is taken) and Bulk-IN sends nothing; then the reply goes
	// out, and it answers everything again.
	BusyControlNak,
	// Answers every class request (GET_CAPABILITIES, the aborts and their
	// checks, INITIATE_CLEAR, INDICATOR_PULSE, the USB488 ones) in full,
	// with zeros: status 0x00, which the class does not define. Nothing is
	// aborted or cleared.
	ClassStatusZero,
	// Answers each request for a reply with a header whose bTag (and its
	// inverse) is that of the command message before it, not the request's.
	CommandBtagReplies,
	// Answers every message of at most 64 bytes (query, command or request
	// for a reply) at once, in one short transfer: the reply's text, if
	// the instrument has one, with no header, then the twelve bytes its
	// receive buffer begins with. A message over 64 bytes is dropped unread;
	// while an answer waits unread, later ones are dropped.
	HeaderlessReplies,
	// Queues every request for a reply and answers the oldest, each reply
	// going out as soon as the instrument has it; one request an earlier
	// program left stays queued through abort (which says SUCCESS and aborts
	// nothing), clear and reset. Each reply so carries the bTag of the
	// request before the one that asked for it.
	LaggingRequest,
};

const char *PersonalityName(Personality personality);
const char *PersonalityDescription(Personality personality);  // a line
std::optional<Personality> PersonalityByName(const std::string &name);
std::vector<Personality> AllPersonalities();

class UsbtmcDeviceModel final : public SimulatedUsbDevice {
public:
	// What a device may lack, as its descriptors and GET_CAPABILITIES say.
	enum Lack : unsigned {
		kLacksUsb488 = 1,  // a plain USBTMC interface (protocol 0): no USB488 requests
		kLacksRenControl = 2,  // no REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT
		kLacksTrigger = 4,
		kLacksIndicatorPulse = 8,
		kLacksInterruptIn = 16,  // READ_STATUS_BYTE answers in the control transfer
	};
	// The test devices' name for each (--lacks usb488,ren,trigger,pulse,
	// interrupt): its bit, 0 for no such name.
	static unsigned LackByName(const std::string &name);

	// Descriptor strings, as the .umockdev description and the string
	// descriptors give them.
	static constexpr std::uint16_t kVendorId = 0x1209;  // pid.codes, for open-source test devices
	static constexpr std::uint16_t kProductId = 0x0001;
	static constexpr char kManufacturer[] = "instrument-console project";
	static constexpr char kProduct[] = "Simulated USBTMC Instrument";
	static constexpr std::uint16_t kLanguageEnglishUs = 0x0409;

	UsbtmcDeviceModel(ModelInstrument &instrument, Personality personality, std::size_t maxPacketSize,
	                  std::string serial = "SIM0001");

	Personality personality() const { return personality_; }
	std::string Serial() const override { return serial_; }
	std::string Manufacturer() const override { return kManufacturer; }
	std::string Product() const override { return kProduct; }
	std::vector<unsigned char> Descriptors() const override;
	std::size_t MaxPacketSize() const { return maxPacketSize_; }
	bool HighSpeed() const override { return highSpeed_; }
	std::uint8_t InterfaceNumber() const override;
	std::uint8_t BulkInAddress() const override;
	std::uint8_t BulkOutAddress() const override;
	std::uint8_t InterruptInAddress() const override { return HasInterruptIn() ? kInterruptInAddress : 0; }
	static constexpr std::uint8_t kInterruptInAddress = 0x83;
	static constexpr std::size_t kInterruptInMaxPacket = 8;
	bool Usb488() const { return (lacks & kLacksUsb488) == 0; }
	bool HasInterruptIn() const
	{
		return personality_ != Personality::OddDescriptors && (lacks & kLacksInterruptIn) == 0;
	}
	// Its USBTMC interface, as a host reads it from its descriptors.
	UsbtmcInterface Interface() const;
	// The front panel as REN_CONTROL, GO_TO_LOCAL and LOCAL_LOCKOUT left it:
	// "local", "remote", "local with lockout" or "remote with lockout".
	std::string FrontPanel() const;

	Outcome BulkOut(const unsigned char *data, std::size_t length) override;
	Transfer BulkIn(unsigned char *data, std::size_t capacity) override;
	// A READ_STATUS_BYTE or service request notification, or Nak.
	Transfer InterruptIn(unsigned char *data, std::size_t capacity) override;
	Transfer Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                 unsigned char *data, std::uint16_t length) override;
	void SetConfiguration(int value) override;
	void SetInterface(int interface, int alternate) override;
	void ClearHalt(std::uint8_t endpoint) override;
	void Reset() override;

	unsigned lacks = 0;  // Lack bits; set before the device is used
	// The languages its string descriptor 0 lists (--languages): a LANGID
	// in hex ("0407": its strings answer that language alone), "short" (a
	// string 0 without one) or "stall" (string 0 stalls); these two answer
	// any language. Empty: US English, as most instruments.
	std::string languages;
	// A complete command that stalls Bulk-OUT instead of being executed;
	// "TRIGGER" stalls the USB488 TRIGGER message.
	std::string stallOn;
	// Bulk-IN halted, as an earlier program may leave it.
	void HaltBulkIn() { bulkInHalted_ = true; }
	// Faults for the next reply transfer only, on any personality.
	bool stallNextBulkIn = false;  // Bulk-IN halts
	// A device that ends this many transfers that fill their last packet
	// with a ZLP, and then no more (-1: as its personality says).
	int boundaryZlpsLeft = -1;
	// How many bytes each interrupt-IN notification takes, at most
	// kInterruptInMaxPacket: the two the standard gives, padded with zeros
	// where a firmware fills more of the packet.
	std::size_t notificationBytes = 2;
	// DeafUntilReset, brought back by INITIATE_CLEAR too.
	bool deafClearWorks = false;
	// Time as the host's bus sees it, for what the device does after a
	// while (BusyControlNak, lateStatusMs); without it, nothing waits.
	SessionClock *clock = nullptr;
	// BusyControlNak: how long a measurement or a calibration keeps it busy.
	unsigned busyMs = 1000;
	// The notification that answers the first READ_STATUS_BYTE goes out this
	// long after the request (0: at once), as a slow firmware's does.
	unsigned lateStatusMs = 0;
	bool wrongTagNext = false;  // the header carries a bTag never asked for
	bool badTagInverseNext = false;  // bTagInverse is not the complement of bTag
	bool wrongMsgIdNext = false;  // MsgID 1 instead of 2
	bool oversizeNext = false;  // TransferSize beyond what was asked
	bool nakNextBulkOut = false;  // the next Bulk-OUT transfer is never taken
	// A ZLP ends the transfer that INITIATE_ABORT_BULK_IN aborted, as some
	// firmwares send one.
	bool zlpAfterAbort = false;
	// The next request for a reply is answered only after the host gave up
	// on it (its abort answers FAILED), as the first one is with
	// AnswersLateAfterFailedAbort.
	bool answerNextLate = false;

	// Queues a whole reply transfer of `size` bytes with bTag `tag`, as one
	// an earlier program asked for and never read; the test devices' option
	// --stale-reply gives it kStaleReplyTag.
	static constexpr std::uint8_t kStaleReplyTag = 200;
	void QueueStaleTransfer(std::uint8_t tag, std::size_t size);
	// The instrument requests service (SRQ): the USB488 notification, with
	// the status byte and its RQS bit, waits on interrupt-IN for the host.
	void RequestService() override;

private:
	void Recovered();  // a reset or SET_CONFIGURATION: a deaf device hears again
	bool Is(Personality one) const
	{
		return personality_ == one ||
		        (personality_ == Personality::SmallDeviceStack &&
		         (one == Personality::NoAlignmentBytes || one == Personality::OutArmedAfterWholeReply ||
		          one == Personality::AbortAnswersLie || one == Personality::RejectsLongCommands));
	}

	Outcome HeaderlessMessage(const unsigned char *data, std::size_t length);
	void Message(const unsigned char *data, std::size_t length);
	void Command(const std::string &message);
	void Request(std::uint8_t tag, std::uint32_t asked);
	void QueueTransfer(std::uint8_t tag, std::uint32_t asked);
	void Queue(const std::vector<unsigned char> &stream);
	void DropReply();
	void FrontPanelChanged(bool remote, bool lockout);
	std::vector<unsigned char> Usb488Answer(std::uint8_t request, std::uint16_t value, bool &stall);
	std::vector<unsigned char> Answer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
	                                  std::uint16_t index, bool &stall);
	std::vector<unsigned char> StringDescriptor(std::uint8_t index, std::uint16_t language, bool &stall) const;

	ModelInstrument &instrument_;
	const Personality personality_;
	const std::size_t maxPacketSize_;
	const bool highSpeed_;
	const std::string serial_;
	int configuration_ = 0;  // as the host last set it; 0: not set since power-on

	std::vector<unsigned char> outStream_;  // Bulk-OUT bytes of a message not yet whole
	std::string command_;  // DEV_DEP_MSG_OUT payload until EOM
	std::optional<std::string> reply_;  // what is left to send of the reply under way
	bool replyStarted_ = false;  // part of reply_ went out already
	std::deque<std::vector<unsigned char>> packets_;  // Bulk-IN packets waiting for the host
	bool requestPending_ = false;  // a request waits for its answer
	std::uint8_t requestTag_ = 0;
	std::uint8_t previousRequestTag_ = 0;
	std::uint8_t lastCommandTag_ = 0;  // of the last DEV_DEP_MSG_OUT
	std::deque<std::uint8_t> lagTags_;  // LaggingRequest: the requests queued, oldest first
	void ServeLagging();

	bool bulkOutHalted_ = false;
	bool bulkInHalted_ = false;
	bool bulkOutWedged_ = false;  // NAKs until reset
	bool bulkInWedged_ = false;  // sends nothing until abort, clear or reset
	bool frozen_ = false;  // answers nothing until reset
	bool deaf_ = false;  // DeafUntilReset, its fault come
	bool deafDone_ = false;  // DeafUntilReset, brought back: the fault does not come again
	bool lateReplyHeld_ = false;  // the first reply waits for the host to give up
	bool lateReplyDue_ = false;  // the host gave up: it goes out before the next Bulk-OUT transfer is taken
	bool lateReplyDone_ = false;
	bool clearPending_ = false;
	bool abortPending_ = false;
	bool abortWorked_ = false;  // the last INITIATE_ABORT_BULK_IN found the request and ended it
	void Notify(unsigned char first, unsigned char second, std::uint64_t dueMs = 0);
	std::uint64_t NowMs() const { return clock != nullptr ? clock->NowMs() : 0; }
	bool Busy() const { return personality_ == Personality::BusyControlNak && NowMs() < busyUntilMs_; }
	std::uint64_t busyUntilMs_ = 0;
	bool statusAnswered_ = false;  // a READ_STATUS_BYTE was answered since power-on
	struct Notification {
		std::vector<unsigned char> packet;
		std::uint64_t dueMs;  // not sent before
	};
	std::deque<Notification> interruptPackets_;
	bool ren_ = false;  // REN asserted: the next message makes the device remote
	bool remote_ = false;
	bool lockout_ = false;
};
