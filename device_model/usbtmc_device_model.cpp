/*
 * Plays a recorded instrument as a USBTMC device, with faults that the chosen personality switches
 * in at single points. Bytes from the host gather in outStream_ until a message is whole; it then
 * either runs a command on the instrument or asks for its reply. A reply is framed with a header,
 * cut into packets and left in packets_, which Bulk-IN reads drain. Control requests work on the
 * same state: clears, aborts and clear-halts drop the gathered bytes, the reply or the packets,
 * and set or release halts. So reply_ (not yet framed) and packets_ (framed, not yet read) must be
 * kept apart: a new command drops the first and leaves the second.
 */
#include "usbtmc_device_model.h"

#include "usbtmc_protocol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

using namespace usbtmc;

namespace {

// One row per personality. The lookups below all walk the same table, so a personality without a
// row has no name and cannot be chosen by name.
struct Named {
	Personality personality;
	const char *name;
	const char *description;  // a line, as instrument-sim --help gives it
};

// Names as the tests and instrument-sim use them.
constexpr Named kNames[] = {
        {Personality::Textbook, "textbook", "follows USBTMC and USB488 to the letter"},
        {Personality::SixtyFourBytePacketsAtHighSpeed, "64-byte-packets-at-high-speed",
         "64-byte bulk packets at high speed; a command over 64 bytes wedges Bulk-OUT until a reset"},
        {Personality::ZeroLengthPacketsBeforeHeader, "zero-length-packets-before-header",
         "three zero-length packets before every reply transfer"},
        {Personality::NoShortPacketAtBoundary, "no-short-packet-at-boundary",
         "no zero-length packet after a transfer that fills its last packet"},
        {Personality::ContinuationEchoesPreviousTag, "continuation-echoes-previous-tag",
         "replies in parts of 500 bytes; later parts carry the previous request's bTag"},
        {Personality::TransferSizeCapped, "transfer-size-capped",
         "never more than 300 bytes a transfer, whatever the host asks for"},
        {Personality::EndsWithEmptyTransfer, "ends-with-empty-transfer",
         "never sets EOM: an empty transfer ends each reply"},
        {Personality::SurplusBytesAfterTransfer, "surplus-bytes-after-transfer",
         "six stray bytes after every transfer's alignment bytes"},
        {Personality::ClearHangs, "clear-hangs", "refuses aborts; a clear then stays pending for good"},
        {Personality::AnswersLateAfterFailedAbort, "answers-late-after-failed-abort",
         "its first reply comes only after the host gave up and its abort failed"},
        {Personality::WedgedUnlessAborted, "wedged-unless-aborted",
         "a request for a reply left unanswered wedges Bulk-IN until an abort, clear or reset"},
        {Personality::ShortControlAnswers, "short-control-answers", "abort answers of 1 byte, status answers of 7"},
        {Personality::FreezesOnSetInterface, "freezes-on-set-interface",
         "SET_INTERFACE, or SET_CONFIGURATION to the current value, freezes it until a reset"},
        {Personality::OddDescriptors, "odd-descriptors",
         "interface 1 in configuration 2, OUT endpoint first, no interrupt-IN, strings at 4 to 6"},
        {Personality::AbortPendsWithSilentFifo, "abort-pends-with-silent-fifo",
         "an abort of Bulk-IN stays pending, saying it holds data it never sends"},
        {Personality::NoAlignmentBytes, "no-alignment-bytes", "transfers end without their alignment bytes"},
        {Personality::OutArmedAfterWholeReply, "out-armed-after-whole-reply",
         "takes no command until the last reply was read to its end"},
        {Personality::AbortAnswersLie, "abort-answers-lie",
         "abort answers that say the opposite of what happened; vendor requests stall"},
        {Personality::RejectsLongCommands, "rejects-long-commands", "halts Bulk-OUT on a command over 256 bytes"},
        {Personality::SmallDeviceStack, "small-device-stack",
         "the four before it at once, as a widely used open-source device stack"},
        {Personality::DeafUntilReset, "deaf-until-reset",
         "at its first request for a reply it stops hearing, until a USB reset"},
        {Personality::DeafNakUntilReset, "deaf-nak-until-reset",
         "at its first request for a reply Bulk-OUT NAKs for good, until a USB reset"},
        {Personality::BusyControlNak, "busy-control-nak",
         "while it measures or calibrates (--busy-ms) it answers no class request"},
        {Personality::ClassStatusZero, "class-status-zero", "answers every class request with zeros"},
        {Personality::CommandBtagReplies, "command-btag-replies",
         "replies carry the command's bTag, not the request's"},
        {Personality::HeaderlessReplies, "headerless-replies",
         "answers each short message at once with text and no USBTMC header, then stray bytes"},
        {Personality::LaggingRequest, "lagging-request",
         "keeps a request an earlier program left: each reply carries the bTag of the request before"},
};

constexpr std::size_t kSmallHighSpeedPacket = 64;
constexpr int kLeadingZeroLengthPackets = 3;
constexpr std::size_t kContinuationPart = 500;
constexpr std::size_t kCappedTransferSize = 300;
constexpr std::size_t kSurplusBytes = 6;
constexpr unsigned char kSurplusByte = 0xEE;
constexpr std::size_t kSmallInputBuffer = 256;  // the longest command a small device takes
// With 0x7F as the limit, an abort for bTag 127 can still match, while 128 and above are answered
// as not in progress.
constexpr std::uint8_t kAbortTagBits = 0x7F;  // the bits of bTag a lying abort compares

// Standard and USB488 requests beyond the USBTMC ones.
constexpr std::uint8_t kRequestTypeStandardDeviceIn = 0x80;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kDescriptorTypeString = 3;
constexpr std::uint8_t kVendorStatusRequest = 9;
// The type sits in bits 5 and 6: 0xA1 and 0xA2 both mask to 0x20, a class request, while the
// standard 0x80 masks to 0.
constexpr std::uint8_t kRequestTypeMask = 0x60, kRequestTypeClass = 0x20;  // bmRequestType's type bits

// GET_CAPABILITIES answer: USBTMC 1.0 with INDICATOR_PULSE, and USB488 1.0:
// a USB488.2 interface that takes REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT
// and TRIGGER, of a device that understands SCPI and has SR1, RL1 and DT1.
constexpr std::uint8_t kInterfaceIndicatorPulse = 0x04;
constexpr std::uint8_t kUsb488Interface4882 = 0x04, kUsb488RenGtlLlo = 0x02, kUsb488Trigger = 0x01;
constexpr std::uint8_t kUsb488DeviceCapabilities = 0x0F;  // SCPI, SR1, RL1, DT1
constexpr std::size_t kCapabilitiesSize = 0x18;

}  // namespace

// A value without a row gives "?" and not null, so callers can print the result untested.
const char *PersonalityName(Personality personality)
{
	for (const Named &named : kNames)
		if (named.personality == personality)
			return named.name;
	return "?";
}

const char *PersonalityDescription(Personality personality)
{
	for (const Named &named : kNames)
		if (named.personality == personality)
			return named.description;
	return "";
}

// Turns a word into the bit that `lacks` is tested against. An unknown word gives 0, which takes
// nothing away, so a caller can tell a misspelling by the zero.
unsigned UsbtmcDeviceModel::LackByName(const std::string &name)
{
	return name == "usb488"       ? kLacksUsb488
	        : name == "ren"       ? kLacksRenControl
	        : name == "trigger"   ? kLacksTrigger
	        : name == "pulse"     ? kLacksIndicatorPulse
	        : name == "interrupt" ? kLacksInterruptIn
	                              : 0u;
}

// The match is exact, case included; an unknown name gives nullopt.
std::optional<Personality> PersonalityByName(const std::string &name)
{
	for (const Named &named : kNames)
		if (name == named.name)
			return named.personality;
	return std::nullopt;
}

std::vector<Personality> AllPersonalities()
{
	std::vector<Personality> all;
	for (const Named &named : kNames)
		all.push_back(named.personality);
	return all;
}

// The 64-byte personality overrides the caller's packet size and still reports high speed, which
// otherwise follows from packets of 512 bytes or more. lateReplyDone_ starts out true for every
// personality but the one that answers late, so the others never hold a first reply back.
UsbtmcDeviceModel::UsbtmcDeviceModel(ModelInstrument &instrument, Personality personality, std::size_t maxPacketSize,
                                     std::string serial)
        : instrument_(instrument), personality_(personality),
          maxPacketSize_(personality == Personality::SixtyFourBytePacketsAtHighSpeed ? kSmallHighSpeedPacket
                                                                                     : maxPacketSize),
          highSpeed_(personality == Personality::SixtyFourBytePacketsAtHighSpeed || maxPacketSize >= 512),
          serial_(std::move(serial)), lateReplyDone_(personality != Personality::AnswersLateAfterFailedAbort)
{
	if (personality == Personality::LaggingRequest)
		lagTags_.push_back(kStaleReplyTag);  // one an earlier program left
}

// Pairs the oldest waiting tag with the next reply, and does nothing until both are there. As the
// queue starts with one stale tag, the pairing runs one behind: the first reply goes out with the
// stale tag, the host's first request (say bTag 2) waits, and the second reply then carries 2.
void UsbtmcDeviceModel::ServeLagging()
{
	// Tested before the instrument is asked, so that a reply is not taken from it while no tag
	// waits.
	if (lagTags_.empty())
		return;
	if (!reply_) {
		reply_ = instrument_.TakeReply();
		replyStarted_ = false;
	}
	if (!reply_)
		return;
	const std::uint8_t tag = lagTags_.front();
	lagTags_.pop_front();
	// The reply's own size stands in for the size asked, as the tag's request may have been made
	// for another reply.
	QueueTransfer(tag, static_cast<std::uint32_t>(reply_->size()));
}

// Must agree with Interface(), which gives the same facts in parsed form: a personality that
// changes one has to change the other.
std::vector<unsigned char> UsbtmcDeviceModel::Descriptors() const
{
	UsbtmcDescriptorLayout layout;
	const bool odd = personality_ == Personality::OddDescriptors;
	layout.vendor = kVendorId;
	layout.product = kProductId;
	layout.firstString = odd ? 4 : 1;
	// Without a serial number the descriptor's string index becomes 0, USB's way of saying there
	// is none.
	layout.hasSerial = !serial_.empty();
	layout.configuration = odd ? 2 : 1;
	layout.interfaceNumber = InterfaceNumber();
	layout.protocol = Usb488() ? kProtocolUsb488 : kProtocolUsbtmc;
	layout.bulkOut = BulkOutAddress();
	layout.bulkIn = BulkInAddress();
	layout.bulkPacket = maxPacketSize_;
	layout.interruptIn = InterruptInAddress();
	layout.interruptPacket = kInterruptInMaxPacket;
	layout.highSpeed = highSpeed_;
	layout.vendorInterfaceFirst = odd;
	return UsbtmcDescriptors(layout);
}

std::uint8_t UsbtmcDeviceModel::InterfaceNumber() const
{
	return personality_ == Personality::OddDescriptors ? 1 : 0;
}

std::uint8_t UsbtmcDeviceModel::BulkInAddress() const
{
	return personality_ == Personality::OddDescriptors ? 0x81 : 0x82;
}

std::uint8_t UsbtmcDeviceModel::BulkOutAddress() const
{
	return 0x01;
}

// The order of the tests is the device's behaviour: a frozen or wedged endpoint answers nothing,
// not even with a stall, and one that refuses a transfer must do so before any byte of it reaches
// outStream_, as the host will send it again.
UsbtmcDeviceModel::Outcome UsbtmcDeviceModel::BulkOut(const unsigned char *data, std::size_t length)
{
	if (frozen_ || bulkOutWedged_)
		return Outcome::Nak;
	if (deaf_)  // taken, and nothing done with it; or not taken at all
		return personality_ == Personality::DeafNakUntilReset ? Outcome::Nak : Outcome::Ok;
	if (bulkOutHalted_)
		return Outcome::Stall;
	// The header is decoded only where a message begins and 12 bytes are there; in the middle of a
	// message the same bytes would be payload.
	if (Busy() && !(outStream_.empty() && length >= kHeaderSize && DecodeHeader(data).msgId == kRequestDevDepMsgIn))
		return Outcome::Nak;  // a request for a reply fits its buffer; a command waits for the parser
	// One refusal only: the flag is used up, and the same transfer sent again goes through.
	if (nakNextBulkOut) {
		nakNextBulkOut = false;
		return Outcome::Nak;
	}
	// Queued before the new message is looked at, so the stale transfer is what the host reads
	// first. Its packets outlive the command that follows, because DropReply leaves packets_
	// alone.
	if (lateReplyDue_) {
		// The slow measurement is done: its reply goes out with the bTag of
		// the request that the host gave up on.
		// A clear or a halt since may have dropped it.
		lateReplyDue_ = false;
		if (reply_)
			QueueTransfer(requestTag_, static_cast<std::uint32_t>(reply_->size()));
	}
	if (personality_ == Personality::HeaderlessReplies)
		return HeaderlessMessage(data, length);
	// A reply read only in part therefore blocks the next command until the host reads on, clears
	// or resets.
	if (Is(Personality::OutArmedAfterWholeReply) && !packets_.empty())
		return Outcome::Nak;  // Bulk-OUT is armed again once Bulk-IN is done
	// The header alone decides, from the size it announces: 256 bytes pass, 257 halt the endpoint,
	// however few of them came in this transfer. Later parts of a message have no header, hence
	// the test for an empty stream.
	if (Is(Personality::RejectsLongCommands) && outStream_.empty() && length >= kHeaderSize) {
		const Header header = DecodeHeader(data);
		if (header.msgId == kDevDepMsgOut && header.transferSize > kSmallInputBuffer) {
			log.push_back("command of " + std::to_string(header.transferSize) + " bytes: Bulk-OUT halted");
			bulkOutHalted_ = true;  // after its first packet
			return Outcome::Stall;
		}
	}
	// 64 bytes still fit one packet; 65 wedge the endpoint. A wedge is no halt: CLEAR_HALT does
	// not release it, only Reset does.
	if (personality_ == Personality::SixtyFourBytePacketsAtHighSpeed && length > maxPacketSize_) {
		// The host controller sent 512-byte packets to a 64-byte endpoint.
		log.push_back("Bulk-OUT overrun: wedged until reset");
		bulkOutWedged_ = true;
		return Outcome::Nak;
	}
	outStream_.insert(outStream_.end(), data, data + length);
	// The stream holds whole messages once their bytes are in: a message may
	// come in several transfers, one packet each.
	while (outStream_.size() >= kHeaderSize && !bulkOutHalted_) {
		// The stream's front is always the start of a message, since whole messages are cut off it
		// with their padding.
		const Header header = DecodeHeader(outStream_.data());
		const bool trigger = header.msgId == kTrigger && Usb488() && (lacks & kLacksTrigger) == 0;
		// The cast matters: ~ works on an int, so for tag 1 it gives -2, which equals the expected
		// 0xFE only once cut to a byte. Tag 0 is not allowed by the class. A TRIGGER counts as a
		// bad header on a device that lacks it.
		if (header.tag == 0 || header.tagInverse != static_cast<std::uint8_t>(~header.tag) ||
		    (header.msgId != kDevDepMsgOut && header.msgId != kRequestDevDepMsgIn && !trigger)) {
			// A bad header halts Bulk-OUT, as the class says.
			outStream_.clear();
			bulkOutHalted_ = true;
			return Outcome::Stall;
		}
		// Only a command has a payload. One of 5 bytes takes 12 + 5 = 17, padded to 20; the other
		// messages are their header alone.
		const std::size_t size =
		        header.msgId == kDevDepMsgOut ? PaddedSize(kHeaderSize + header.transferSize) : kHeaderSize;
		// The padding is waited for too. Taken without it, its late bytes would be read as the
		// next header and halt the endpoint.
		if (outStream_.size() < size)
			break;
		const std::vector<unsigned char> message(outStream_.begin(),
		                                         outStream_.begin() + static_cast<long>(size));
		// Removed before it is handled, so that the stream already begins at the next message
		// whatever the handling does.
		outStream_.erase(outStream_.begin(), outStream_.begin() + static_cast<long>(size));
		Message(message.data(), message.size());
	}
	// A message that was just handled may have halted the endpoint itself (stallOn), and then its
	// own transfer reports the stall. Bytes behind it stay in the stream until the halt is
	// cleared.
	return bulkOutHalted_ ? Outcome::Stall : Outcome::Ok;
}

// Works on each transfer by itself and never touches outStream_, so a message split over several
// transfers is not put together here.
UsbtmcDeviceModel::Outcome UsbtmcDeviceModel::HeaderlessMessage(const unsigned char *data, std::size_t length)
{
	constexpr std::size_t kReceiveBuffer = 64;
	// Anything but 12 to 64 bytes is dropped, yet reported as Ok: the host sees its transfer
	// succeed and then gets no answer.
	if (length > kReceiveBuffer || length < kHeaderSize) {
		log.push_back("message of " + std::to_string(length) + " bytes dropped unread");
		return Outcome::Ok;
	}
	const Header header = DecodeHeader(data);
	std::string answer;
	// Only a command runs, with its text cut to the bytes that came. Any other message, a request
	// for a reply included, is answered with the stray bytes alone.
	if (header.msgId == kDevDepMsgOut) {
		Command(std::string(reinterpret_cast<const char *>(data + kHeaderSize),
		                    std::min<std::size_t>(header.transferSize, length - kHeaderSize)));
		answer = instrument_.TakeReply().value_or("");
	}
	// Tested after the command ran: the instrument has done its work and given up its reply even
	// when that reply is dropped here.
	if (!packets_.empty())
		return Outcome::Ok;  // an answer waits unread: this one is dropped
	// The message's own 12 header bytes follow the text, so a 5-byte reply makes a 17-byte answer
	// with nothing to say where the text ends.
	answer.append(reinterpret_cast<const char *>(data), kHeaderSize);  // what its receive buffer begins with
	Queue(std::vector<unsigned char>(answer.begin(), answer.end()));
	return Outcome::Ok;
}

// Takes one whole message whose header BulkOut has checked. Requests for a reply return first, so
// that they alone do not make the device remote.
void UsbtmcDeviceModel::Message(const unsigned char *data, std::size_t length)
{
	const Header header = DecodeHeader(data);
	if (header.msgId == kRequestDevDepMsgIn) {
		Request(header.tag, header.transferSize);
		return;
	}
	// REN asserted: a message from the host makes the device remote.
	if (ren_ && !remote_)
		FrontPanelChanged(true, lockout_);
	if (header.msgId == kTrigger) {
		// The halt set here reaches the host through BulkOut, which reports the stall for the
		// transfer that carried the trigger.
		if (stallOn == "TRIGGER") {
			log.push_back("stall on TRIGGER");
			bulkOutHalted_ = true;
			return;
		}
		log.push_back("TRIGGER");
		return;
	}
	// Kept for the personality whose replies carry the command's tag.
	lastCommandTag_ = header.tag;
	// The smaller of the two sizes leaves the alignment bytes out: a 5-byte command in a 20-byte
	// message has 8 bytes after its header, of which 5 are text.
	command_.append(reinterpret_cast<const char *>(data + kHeaderSize),
	                std::min<std::size_t>(header.transferSize, length - kHeaderSize));
	// Without EOM the text stays in command_ and the next message adds to it, so one command may
	// span several messages.
	if (header.attributes & kAttributeEom) {
		const std::string message = std::move(command_);
		// A string that was moved from may hold anything, so it is emptied before the next command
		// is gathered in it.
		command_.clear();
		Command(message);
	}
}

// Runs one complete command. The old reply goes before the instrument executes the new one, so
// that the next request takes the new reply and not the rest of the old.
void UsbtmcDeviceModel::Command(const std::string &message)
{
	// Leaves before the reply is dropped and before the instrument hears of it: a refused command
	// changes nothing but the halt.
	if (!stallOn.empty() && message == stallOn) {
		log.push_back("stall on \"" + message + "\"");
		bulkOutHalted_ = true;
		return;
	}
	log.push_back("command \"" + message + "\"");
	constexpr const char *kWork[] = {"*OPC?", "*CAL", ":CAL", ":MEAS"};  // what keeps it busy
	// Finding the word at position 0 makes this a prefix test: "*CAL?" and ":MEAS:VOLT?" both
	// count as work, while "MEAS?" without its colon does not.
	if (personality_ == Personality::BusyControlNak &&
	    std::any_of(std::begin(kWork), std::end(kWork),
	                [&message](const char *starts) { return message.rfind(starts, 0) == 0; })) {
		busyUntilMs_ = NowMs() + busyMs;
		log.push_back("busy for " + std::to_string(busyMs) + " ms");
	}
	// IEEE 488.2: a new message ends a reply that was not read in full.
	if (reply_ && replyStarted_)
		instrument_.ReplyInterrupted();
	// Comes after the test above, which needs replyStarted_; this clears it.
	DropReply();
	instrument_.Execute(message);
	if (instrument_.TakeServiceRequest())
		RequestService();
	// A tag is normally waiting already, so the reply is sent as soon as the command is done,
	// before the host asks.
	if (personality_ == Personality::LaggingRequest)
		ServeLagging();
}

// Forgets only what was not yet made into a transfer. Packets already queued stay readable; where
// they must go too, the caller clears packets_ itself.
void UsbtmcDeviceModel::DropReply()
{
	reply_.reset();
	replyStarted_ = false;
}

// Records the request first and answers it second, so a request that finds no reply stays pending
// under its tag, where an abort can find it.
void UsbtmcDeviceModel::Request(std::uint8_t tag, std::uint32_t asked)
{
	if (personality_ == Personality::LaggingRequest) {
		lagTags_.push_back(tag);
		ServeLagging();
		return;
	}
	// Still pending here means that nothing was queued for the last request, as QueueTransfer ends
	// the pending state.
	if (personality_ == Personality::WedgedUnlessAborted && requestPending_) {
		if (!bulkInWedged_)
			log.push_back("Bulk-IN wedged");
		bulkInWedged_ = true;  // the last request was never answered, nor aborted
	}
	// deafDone_ makes this happen once: after Recovered the device answers like any other. The
	// reply is lost, and the request is not recorded.
	if ((personality_ == Personality::DeafUntilReset || personality_ == Personality::DeafNakUntilReset) &&
	    !deafDone_) {
		log.push_back("Bulk-OUT parser stuck: deaf until reset");
		deaf_ = true;
		DropReply();
		return;
	}
	// Saved before it is overwritten; a later part of a reply may have to carry it.
	previousRequestTag_ = requestTag_;
	requestTag_ = tag;
	requestPending_ = true;
	abortWorked_ = false;
	// Left only after the tag was recorded: an abort must name this tag, the latest one, to
	// release the wedge.
	if (bulkInWedged_)
		return;
	// The rest of a reply sent in part is still here and goes on; the instrument is asked only
	// when nothing is left.
	if (!reply_) {
		reply_ = instrument_.TakeReply();
		replyStarted_ = false;
	}
	const bool late = !lateReplyDone_ || answerNextLate;
	lateReplyDone_ = true;  // only the first request is answered late
	answerNextLate = false;
	if (!reply_)
		return;  // nothing to say: Bulk-IN stays silent
	// The held reply passes through three steps: kept here, marked due when the host's abort is
	// refused, and queued by the next Bulk-OUT transfer. The request stays pending meanwhile, so
	// the host's read times out.
	if (late) {
		lateReplyHeld_ = true;  // a slow measurement: the host gives up first
		return;
	}
	QueueTransfer(tag, asked);
}

// Needs reply_ to hold a value. Sends one transfer of it and keeps the rest for the next request:
// of 1000 bytes with 400 asked, 400 go without EOM and 600 stay.
void UsbtmcDeviceModel::QueueTransfer(std::uint8_t tag, std::uint32_t asked)
{
	const std::string &reply = *reply_;
	// oversizeNext ignores the size asked, so the transfer can be larger than the host's buffer.
	std::size_t size = oversizeNext ? reply.size() : std::min<std::size_t>(reply.size(), asked);
	// A 1200-byte reply goes out as 500, 500 and 200 bytes if the host asks for enough; from the
	// second part on, the tag is the previous request's.
	if (personality_ == Personality::ContinuationEchoesPreviousTag)
		size = std::min(size, kContinuationPart);
	if (personality_ == Personality::TransferSizeCapped)
		size = std::min(size, kCappedTransferSize);
	Header header;
	header.msgId = kDevDepMsgIn;
	header.tag =
	        personality_ == Personality::ContinuationEchoesPreviousTag && replyStarted_ ? previousRequestTag_ : tag;
	header.transferSize = static_cast<std::uint32_t>(size);
	const bool last = size == reply.size();
	// A device that never sets EOM leaves an empty rest after its last data. The next request then
	// gets a transfer of size 0, which ends the reply.
	header.attributes = last && personality_ != Personality::EndsWithEmptyTransfer ? kAttributeEom : 0;
	if (personality_ == Personality::CommandBtagReplies)
		header.tag = lastCommandTag_;
	// Wraps within a byte, 200 + 100 giving 44, and so always differs from the right tag. It comes
	// after the other choices of tag and overrides them.
	if (wrongTagNext)
		header.tag = static_cast<std::uint8_t>(tag + 100);
	if (wrongMsgIdNext)
		header.msgId = kDevDepMsgOut;
	// Each of these faults hits one transfer; the next is well-formed again.
	oversizeNext = wrongTagNext = wrongMsgIdNext = false;

	// For 5 bytes of text this is 17 bytes without alignment and 20 with it; the padding is zeros.
	std::vector<unsigned char> stream(
	        Is(Personality::NoAlignmentBytes) ? kHeaderSize + size : PaddedSize(kHeaderSize + size), 0);
	unsigned char encoded[kHeaderSize];
	EncodeHeader(header, encoded);
	// One flipped bit is enough: the third byte is no longer the complement of the tag in the
	// second.
	if (badTagInverseNext)
		encoded[2] = static_cast<unsigned char>(encoded[2] ^ 0x10);
	badTagInverseNext = false;
	std::memcpy(stream.data(), encoded, kHeaderSize);
	std::memcpy(stream.data() + kHeaderSize, reply.data(), size);
	// The header's size does not count these: 5 bytes of text come as 20 bytes and 6 more.
	if (personality_ == Personality::SurplusBytesAfterTransfer)
		stream.insert(stream.end(), kSurplusBytes, kSurplusByte);
	// The reply is done with its EOM transfer, or, from a device that never
	// sets EOM, with the empty transfer after the last data.
	if (last && ((header.attributes & kAttributeEom) != 0 || size == 0)) {
		DropReply();
	} else {
		// `reply` refers to the string being replaced, so the rest is copied out first and `reply`
		// must not be used after this.
		reply_ = reply.substr(size);
		replyStarted_ = true;
	}
	// Answered, though perhaps not yet read. From here on an abort finds the transfer in progress
	// through packets_.
	requestPending_ = false;
	Queue(stream);
}

// Queues a complete, well-formed transfer that no reply stands behind, as if left from earlier. It
// goes behind what is already queued and leaves the reply and the pending request as they are.
void UsbtmcDeviceModel::QueueStaleTransfer(std::uint8_t tag, std::size_t size)
{
	Header header;
	header.msgId = kDevDepMsgIn;
	header.tag = tag;
	header.transferSize = static_cast<std::uint32_t>(size);
	header.attributes = kAttributeEom;
	// The fill byte also stays in the alignment bytes, as only the header is written over it.
	std::vector<unsigned char> stream(PaddedSize(kHeaderSize + size), 0x5A);
	unsigned char encoded[kHeaderSize];
	EncodeHeader(header, encoded);
	std::memcpy(stream.data(), encoded, kHeaderSize);
	Queue(stream);
}

void UsbtmcDeviceModel::RequestService()
{
	if (!HasInterruptIn())
		return;
	log.push_back("SRQ");
	constexpr std::uint8_t kRqs = 0x40;
	// Bit 6 is set whatever the instrument reports, so a status byte of 0x10 is sent as 0x50.
	Notify(kServiceRequestNotification, static_cast<unsigned char>(instrument_.StatusByte() | kRqs));
}

void UsbtmcDeviceModel::Notify(unsigned char first, unsigned char second, std::uint64_t dueMs)
{
	// At least 2 bytes, for the two written below, and at most what the endpoint's packet holds;
	// bytes beyond the second are zero.
	std::vector<unsigned char> packet(std::clamp<std::size_t>(notificationBytes, 2, kInterruptInMaxPacket), 0);
	packet[0] = first;
	packet[1] = second;
	interruptPackets_.push_back({std::move(packet), dueMs});
}

// Cuts a transfer into packets as they would cross the bus. The packet borders matter, because
// BulkIn ends a read at the first short packet.
void UsbtmcDeviceModel::Queue(const std::vector<unsigned char> &stream)
{
	if (personality_ == Personality::ZeroLengthPacketsBeforeHeader)
		for (int i = 0; i < kLeadingZeroLengthPackets; ++i)
			packets_.emplace_back();
	// With 512-byte packets, 1030 bytes become 512, 512 and 6.
	for (std::size_t at = 0; at < stream.size(); at += maxPacketSize_)
		packets_.emplace_back(stream.begin() + static_cast<long>(at),
		                      stream.begin() + static_cast<long>(std::min(stream.size(), at + maxPacketSize_)));
	// A transfer that fills its last packet ends with a zero-length one.
	if (stream.size() % maxPacketSize_ == 0 && personality_ != Personality::NoShortPacketAtBoundary &&
	    boundaryZlpsLeft != 0) {
		// 1024 bytes become 512, 512 and 0; without the empty packet a read with room for more
		// would go on waiting. A negative boundaryZlpsLeft sets no limit, 0 stops them, and a
		// positive count runs down.
		packets_.emplace_back();
		if (boundaryZlpsLeft > 0)
			--boundaryZlpsLeft;
	}
}

// Joins queued packets into one read. It knows nothing of a wedge: a wedged device is silent
// because Request queues nothing.
UsbtmcDeviceModel::Transfer UsbtmcDeviceModel::BulkIn(unsigned char *data, std::size_t capacity)
{
	if (frozen_ || Busy())
		return {Outcome::Nak, 0};
	// The one-time flag turns into a halt that lasts until CLEAR_HALT or a reset.
	if (stallNextBulkIn) {
		stallNextBulkIn = false;
		bulkInHalted_ = true;
	}
	if (bulkInHalted_)
		return {Outcome::Stall, 0};
	std::size_t got = 0;
	while (!packets_.empty()) {
		const std::vector<unsigned char> &packet = packets_.front();
		// The packet is not taken off the queue, so a larger read can still get it. With room for
		// 600 and two packets of 512, the read ends Ok with 512; with room for 100 it overflows at
		// once.
		if (packet.size() > capacity - got)
			return {got > 0 ? Outcome::Ok : Outcome::Overflow, got};
		// An empty packet's data pointer may be null, which memcpy must not be given even for zero
		// bytes.
		if (!packet.empty())
			std::memcpy(data + got, packet.data(), packet.size());
		got += packet.size();
		// On an xHCI host every packet of a high-speed device with 64-byte
		// packets is a short one.
		const bool shortPacket =
		        packet.size() < maxPacketSize_ || personality_ == Personality::SixtyFourBytePacketsAtHighSpeed;
		// `packet` refers into the queue and is gone after this, so its size is used up before.
		packets_.pop_front();
		if (shortPacket || got == capacity)
			return {Outcome::Ok, got};
	}
	// Nothing (more) to send: the device NAKs, and the read waits for a
	// packet that ends it, with what it has so far.
	return {Outcome::Nak, got};
}

std::string UsbtmcDeviceModel::FrontPanel() const
{
	return std::string(remote_ ? "remote" : "local") + (lockout_ ? " with lockout" : "");
}

// The one place that changes the two flags, so that the log shows real changes only: going local
// twice gives one line.
void UsbtmcDeviceModel::FrontPanelChanged(bool remote, bool lockout)
{
	if (remote == remote_ && lockout == lockout_)
		return;
	remote_ = remote;
	lockout_ = lockout;
	log.push_back("front panel: " + FrontPanel());
}

UsbtmcInterface UsbtmcDeviceModel::Interface() const
{
	UsbtmcInterface interface;
	interface.configuration = personality_ == Personality::OddDescriptors ? 2 : 1;
	interface.number = InterfaceNumber();
	interface.bulkIn = BulkInAddress();
	interface.bulkOut = BulkOutAddress();
	interface.bulkInMaxPacket = static_cast<std::uint16_t>(maxPacketSize_);
	interface.bulkOutMaxPacket = static_cast<std::uint16_t>(maxPacketSize_);
	interface.protocol = Usb488() ? kProtocolUsb488 : kProtocolUsbtmc;
	if (HasInterruptIn()) {
		interface.interruptIn = kInterruptInAddress;
		interface.interruptInMaxPacket = kInterruptInMaxPacket;
	}
	interface.highSpeed = highSpeed_;
	return interface;
}

UsbtmcDeviceModel::Transfer UsbtmcDeviceModel::InterruptIn(unsigned char *data, std::size_t capacity)
{
	// Only the first packet's time is looked at. One that is not yet due also holds back those
	// behind it, which keeps notifications in order.
	if (frozen_ || interruptPackets_.empty() || interruptPackets_.front().dueMs > NowMs())
		return {Outcome::Nak, 0};
	const std::vector<unsigned char> packet = std::move(interruptPackets_.front().packet);
	interruptPackets_.pop_front();
	// The packet is already off the queue, so one too large for the buffer is lost, unlike in
	// BulkIn.
	if (packet.size() > capacity)
		return {Outcome::Overflow, 0};
	std::memcpy(data, packet.data(), packet.size());
	return {Outcome::Ok, packet.size()};
}

// The USB488 requests, and INDICATOR_PULSE; a device that lacks one stalls it.
std::vector<unsigned char> UsbtmcDeviceModel::Usb488Answer(std::uint8_t request, std::uint16_t value, bool &stall)
{
	const bool usb488 = Usb488();
	const bool renGtlLlo = usb488 && (lacks & kLacksRenControl) == 0;
	// A request the device lacks breaks out of its case to the stall at the end and leaves no log
	// line and no change of state.
	switch (request) {
	case kIndicatorPulse:
		if ((lacks & kLacksIndicatorPulse) != 0)
			break;
		log.push_back("INDICATOR_PULSE");
		return {kStatusSuccess};
	case kReadStatusByte: {
		if (!usb488)
			break;
		const auto tag = static_cast<std::uint8_t>(value & 0x7F);
		log.push_back("READ_STATUS_BYTE tag " + std::to_string(value));
		// The tag is checked before the status byte is read or a notification queued, so a bad tag
		// gets a failure and nothing on interrupt-IN.
		if (value < kFirstStatusTag || value > kLastStatusTag)
			return {kStatusFailed, static_cast<unsigned char>(value), 0};
		const std::uint8_t statusByte = instrument_.StatusByte();
		// Without an interrupt endpoint the status byte comes in the answer itself. With one, the
		// answer holds 0 in its place and the byte follows in a notification that carries the same
		// tag.
		if (!HasInterruptIn())
			return {kStatusSuccess, tag, statusByte};
		// Only the first answer may be late: a firmware slow to start.
		const std::uint64_t due = statusAnswered_ ? 0 : NowMs() + lateStatusMs;
		// A due time of 0 is already past, so from the second answer on the notification can be
		// read at once.
		statusAnswered_ = true;
		Notify(static_cast<unsigned char>(kStatusNotification | tag), statusByte, due);
		return {kStatusSuccess, tag, 0};
	}
	case kRenControl:
		if (!renGtlLlo)
			break;
		log.push_back("REN_CONTROL " + std::to_string(value & 1));
		// Asserting REN alone does not make the device remote; the next command or trigger does.
		// Taking it away makes it local at once and ends the lockout.
		ren_ = (value & 1) != 0;
		if (!ren_)
			FrontPanelChanged(false, false);
		return {kStatusSuccess};
	case kGoToLocal:
		if (!renGtlLlo)
			break;
		log.push_back("GO_TO_LOCAL");
		// ren_ and the lockout stay, so the next command makes the device remote again, still
		// locked out.
		FrontPanelChanged(false, lockout_);
		return {kStatusSuccess};
	case kLocalLockout:
		if (!renGtlLlo)
			break;
		log.push_back("LOCAL_LOCKOUT");
		FrontPanelChanged(remote_, true);
		return {kStatusSuccess};
	default:
		break;
	}
	stall = true;
	return {};
}

// `languages` chooses how the device behaves: empty for US English, "short" for a list without
// entries, "stall" for no list at all, and anything else is the one language ID in hexadecimal.
std::vector<unsigned char> UsbtmcDeviceModel::StringDescriptor(std::uint8_t index, std::uint16_t language,
                                                               bool &stall) const
{
	const std::uint8_t first = personality_ == Personality::OddDescriptors ? 4 : 1;
	std::string text;
	const bool listed = languages != "short" && languages != "stall";
	const auto ours = static_cast<std::uint16_t>(
	        languages.empty() || !listed ? kLanguageEnglishUs : std::strtoul(languages.c_str(), nullptr, 16));
	// Index 0 asks for the list of languages. For "0407" it is 4, 3, 0x07, 0x04: length, type, and
	// the ID with its low byte first.
	if (index == 0) {
		if (languages == "stall") {
			stall = true;
			return {};
		}
		if (languages == "short")
			return {2, kDescriptorTypeString};
		return {4, kDescriptorTypeString, static_cast<unsigned char>(ours & 0xFF),
		        static_cast<unsigned char>(ours >> 8)};
	}
	// A device that lists no language cannot hold the host to one, so it answers in whatever
	// language is asked for.
	if (listed && language != ours) {
		stall = true;
		return {};
	}
	if (index == first)
		text = kManufacturer;
	else if (index == first + 1)
		text = kProduct;
	else if (index == first + 2)
		text = serial_;
	else {
		stall = true;
		return {};
	}
	// Firmware that copies a C string sends its terminator too.
	if (personality_ == Personality::OddDescriptors)
		text.push_back('\0');
	return StringDescriptorOf(text);
}

// Gives the full answer, which Control cuts to the length the host asked for. A request that no
// branch takes falls through to the stall at the end, so a personality can refuse one just by not
// matching.
std::vector<unsigned char> UsbtmcDeviceModel::Answer(std::uint8_t requestType, std::uint8_t request,
                                                     std::uint16_t value, std::uint16_t index, bool &stall)
{
	const bool shortAnswers = personality_ == Personality::ShortControlAnswers;
	// Eight bytes: the status, the flags, two reserved and a 4-byte count, here 0.
	const auto status = [](std::uint8_t s, std::uint8_t flags = 0) {
		return std::vector<unsigned char>{s, flags, 0, 0, 0, 0, 0, 0};
	};
	// The index names the endpoint. A wedged one reports no halt, so the host cannot see the wedge
	// here.
	if (requestType == kRequestTypeStandardEndpointIn && request == kGetStatus) {
		const bool halted =
		        (index == BulkInAddress() && bulkInHalted_) || (index == BulkOutAddress() && bulkOutHalted_);
		return {static_cast<unsigned char>(halted ? kEndpointHalted : 0), 0};
	}
	// The high byte is the descriptor type and the low byte the index: 0x0302 asks for string 2.
	if (requestType == kRequestTypeStandardDeviceIn && request == kGetDescriptor &&
	    value >> 8 == kDescriptorTypeString)
		return StringDescriptor(static_cast<std::uint8_t>(value & 0xFF), index, stall);
	if (requestType == kRequestTypeVendorDeviceIn && request == kVendorStatusRequest &&
	    !Is(Personality::AbortAnswersLie)) {
		const std::array<unsigned char, 4> bytes = instrument_.Status();
		return {bytes.begin(), bytes.end()};
	}
	if (requestType == kRequestTypeClassInterfaceIn && index == InterfaceNumber()) {
		switch (request) {
		// Drops everything on its way in both directions and releases a Bulk-IN wedge. Endpoint
		// halts stay, as the host clears those with CLEAR_HALT, and so do queued notifications.
		case kInitiateClear:
			log.push_back("INITIATE_CLEAR");
			command_.clear();
			outStream_.clear();
			DropReply();
			packets_.clear();
			requestPending_ = false;
			bulkInWedged_ = false;
			abortPending_ = false;
			// The clear is accepted either way; the trouble shows in CHECK_CLEAR_STATUS, which
			// then says pending until a reset.
			clearPending_ = personality_ == Personality::ClearHangs;
			return {kStatusSuccess};
		case kCheckClearStatus:
			log.push_back("CHECK_CLEAR_STATUS");
			return {clearPending_ ? kStatusPending : kStatusSuccess, 0};
		case kGetCapabilities: {
			std::vector<unsigned char> capabilities(kCapabilitiesSize, 0);
			capabilities[0] = kStatusSuccess;
			capabilities[2] = 0x00, capabilities[3] = 0x01;  // bcdUSBTMC 1.00
			capabilities[4] = (lacks & kLacksIndicatorPulse) != 0 ? 0 : kInterfaceIndicatorPulse;
			if (Usb488()) {
				capabilities[12] = 0x00, capabilities[13] = 0x01;  // bcdUSB488 1.00
				// A full device gives 0x07, one without TRIGGER 0x06. These bits must match what
				// Usb488Answer and BulkOut accept, which test the same `lacks`.
				capabilities[14] = static_cast<unsigned char>(
				        kUsb488Interface4882 |
				        ((lacks & kLacksRenControl) != 0 ? 0 : kUsb488RenGtlLlo) |
				        ((lacks & kLacksTrigger) != 0 ? 0 : kUsb488Trigger));
				capabilities[15] = kUsb488DeviceCapabilities;
			}
			return capabilities;
		}
		case kIndicatorPulse:
		case kReadStatusByte:
		case kRenControl:
		case kGoToLocal:
		case kLocalLockout:
			return Usb488Answer(request, value, stall);
		default:
			break;
		}
	}
	if (requestType == kRequestTypeClassEndpointIn && index == BulkInAddress()) {
		switch (request) {
		// The personalities that bend an abort come first, each with its own early return; the
		// honest answer is at the end. Each answer gives the tag back to the host.
		case kInitiateAbortBulkIn: {
			log.push_back("INITIATE_ABORT_BULK_IN tag " + std::to_string(value));
			if (personality_ == Personality::ClearHangs)  // refused: the host must clear
				return {kStatusTransferNotInProgress, static_cast<unsigned char>(value)};
			if (personality_ == Personality::AbortPendsWithSilentFifo) {
				abortPending_ = true;
				return {kStatusSuccess, static_cast<unsigned char>(value)};
			}
			if (lateReplyHeld_) {
				// "Nothing in progress", and the reply goes out a moment
				// after: once the host is done recovering.
				lateReplyHeld_ = false;
				lateReplyDue_ = true;
				return {kStatusFailed, static_cast<unsigned char>(value)};
			}
			if (personality_ == Personality::LaggingRequest)
				return {kStatusSuccess, static_cast<unsigned char>(value)};  // and aborts nothing
			if (Is(Personality::AbortAnswersLie) && value > kAbortTagBits)
				return {kStatusTransferNotInProgress, static_cast<unsigned char>(value)};
			// Only the latest request can be aborted, and only while it waits, is wedged or has
			// packets unread. The same abort sent again after all is drained therefore fails.
			const bool inProgress =
			        value == requestTag_ && (requestPending_ || !packets_.empty() || bulkInWedged_);
			if (!inProgress)
				return {kStatusFailed, static_cast<unsigned char>(value)};
			abortWorked_ = true;
			requestPending_ = false;
			bulkInWedged_ = false;
			DropReply();  // what was not queued yet is dropped; the host drains the rest
			// Queued behind any unread packets, so that the host's draining read ends with a short
			// packet.
			if (zlpAfterAbort)
				packets_.emplace_back();
			return {kStatusSuccess, static_cast<unsigned char>(value)};
		}
		case kCheckAbortBulkInStatus: {
			log.push_back("CHECK_ABORT_BULK_IN_STATUS");
			if (abortPending_)
				return status(kStatusPending, kBulkInFifoNotEmpty);
			// Pending as long as packets are unread: the host has to read them and ask again, and
			// the answer turns once the queue is empty. The lying device then reports failure for
			// an abort that did work.
			std::vector<unsigned char> answer = packets_.empty()
			        ? status(abortWorked_ && Is(Personality::AbortAnswersLie) ? kStatusFailed
			                                                                  : kStatusSuccess)
			        : status(kStatusPending, kBulkInFifoNotEmpty);
			if (shortAnswers)
				answer.pop_back();
			return answer;
		}
		default:
			break;
		}
	}
	if (requestType == kRequestTypeClassEndpointIn && index == BulkOutAddress()) {
		switch (request) {
		case kInitiateAbortBulkOut:
			log.push_back("INITIATE_ABORT_BULK_OUT tag " + std::to_string(value));
			if (personality_ == Personality::ClearHangs)
				return {kStatusTransferNotInProgress, static_cast<unsigned char>(value)};
			// With no message half received there is nothing to abort.
			if (Is(Personality::OutArmedAfterWholeReply) && outStream_.empty())
				return {kStatusFailed, static_cast<unsigned char>(value)};
			command_.clear();
			// Dropped whatever tag the host named; `value` is only logged and given back.
			outStream_.clear();
			bulkOutHalted_ = true;  // until the host clears it
			if (shortAnswers)
				return {kStatusSuccess};
			return {kStatusSuccess, static_cast<unsigned char>(value)};
		case kCheckAbortBulkOutStatus: {
			log.push_back("CHECK_ABORT_BULK_OUT_STATUS");
			std::vector<unsigned char> answer = status(kStatusSuccess);
			if (shortAnswers)
				answer.pop_back();
			return answer;
		}
		default:
			break;
		}
	}
	log.push_back("stalled request " + std::to_string(requestType) + "/" + std::to_string(request) + " index " +
	              std::to_string(index));
	stall = true;
	return {};
}

// Handles the states in which the device does not answer as usual, then leaves the rest to Answer.
// The order counts: a frozen device is silent to everything, while a busy one is silent to class
// requests only.
UsbtmcDeviceModel::Transfer UsbtmcDeviceModel::Control(std::uint8_t requestType, std::uint8_t request,
                                                       std::uint16_t value, std::uint16_t index, unsigned char *data,
                                                       std::uint16_t length)
{
	if (frozen_)
		return {Outcome::Nak, 0};
	if ((requestType & 0x80) == 0)
		return {Outcome::Stall, 0};  // no OUT requests with a data stage here
	if (Busy() && (requestType & kRequestTypeMask) == kRequestTypeClass) {
		log.push_back("busy: class request " + std::to_string(request) + " not answered");
		return {Outcome::Nak, 0};
	}
	if (personality_ == Personality::ClassStatusZero && (requestType & kRequestTypeMask) == kRequestTypeClass) {
		log.push_back("class request " + std::to_string(request) + ": zeros");
		std::memset(data, 0, length);
		return {Outcome::Ok, length};
	}
	// Recovered ends the deafness, so neither of the next two tests applies and Answer carries out
	// the clear as usual.
	if (deaf_ && deafClearWorks && requestType == kRequestTypeClassInterfaceIn && request == kInitiateClear)
		Recovered();
	if (deaf_ && requestType == kRequestTypeClassInterfaceIn && request == kInitiateClear) {
		log.push_back("INITIATE_CLEAR: no answer");
		return {Outcome::Nak, 0};
	}
	// Fails for any tag, since a deaf device did not record the request.
	if (deaf_ && requestType == kRequestTypeClassEndpointIn && request == kInitiateAbortBulkIn) {
		log.push_back("INITIATE_ABORT_BULK_IN tag " + std::to_string(value));
		const unsigned char failed[] = {kStatusFailed, static_cast<unsigned char>(value)};
		const std::size_t count = std::min<std::size_t>(length, sizeof failed);
		std::memcpy(data, failed, count);
		return {Outcome::Ok, count};
	}
	bool stall = false;
	const std::vector<unsigned char> answer = Answer(requestType, request, value, index, stall);
	if (stall)
		return {Outcome::Stall, 0};
	// A host that asks for 2 bytes of the 24 capability bytes gets the first 2, and Ok.
	const std::size_t count = std::min<std::size_t>(length, answer.size());
	if (count > 0)
		std::memcpy(data, answer.data(), count);
	return {Outcome::Ok, count};
}

void UsbtmcDeviceModel::SetConfiguration(int value)
{
	if (personality_ == Personality::FreezesOnSetInterface && value == configuration_) {
		log.push_back("SET_CONFIGURATION to the current value: frozen");
		// The configuration is still stored and deafness still ends below, but only Reset lifts
		// the freeze.
		frozen_ = true;
	}
	configuration_ = value;
	Recovered();
}

// Ends deafness for good: deafDone_ keeps the next request from starting it again. Does nothing,
// and logs nothing, on a device that hears.
void UsbtmcDeviceModel::Recovered()
{
	if (!deaf_)
		return;
	log.push_back("deaf no more");
	deaf_ = false;
	deafDone_ = true;
}

// Which interface or alternate setting is asked for makes no difference.
void UsbtmcDeviceModel::SetInterface(int, int)
{
	if (personality_ == Personality::FreezesOnSetInterface) {
		log.push_back("SET_INTERFACE: frozen");
		frozen_ = true;
	}
}

// Bulk-IN loses its packets and reply even when it was not halted. It does not release a wedge on
// either endpoint, and for other endpoints it only logs.
void UsbtmcDeviceModel::ClearHalt(std::uint8_t endpoint)
{
	if (endpoint == BulkInAddress()) {
		log.push_back("CLEAR_HALT bulk-in");
		// Clearing the halt restarts the endpoint: what it held is gone.
		bulkInHalted_ = false;
		packets_.clear();
		requestPending_ = false;
		DropReply();
	} else {
		log.push_back(endpoint == BulkOutAddress() ? "CLEAR_HALT bulk-out"
		                                           : "CLEAR_HALT " + std::to_string(endpoint));
		if (endpoint == BulkOutAddress()) {
			// What came of a message before the halt is dropped.
			bulkOutHalted_ = false;
			outStream_.clear();
			command_.clear();
		}
	}
}

// The one way out of a Bulk-OUT wedge and of a freeze. The front panel's state and the
// configuration are left as they were.
void UsbtmcDeviceModel::Reset()
{
	log.push_back("RESET");
	command_.clear();
	outStream_.clear();
	DropReply();
	packets_.clear();
	requestPending_ = false;
	bulkOutHalted_ = bulkInHalted_ = bulkOutWedged_ = bulkInWedged_ = frozen_ = false;
	clearPending_ = abortPending_ = false;
	interruptPackets_.clear();
	// Last, so that the log shows the reset before the line that says the device hears again.
	Recovered();
}
