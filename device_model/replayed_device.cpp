/*
 * Plays a recorded USB trace back as a device, using one cursor, next_, into the list of recorded
 * transfers. Bulk-OUT and control requests are compared with the transfer at the cursor, and a
 * mismatch ends the replay through Depart. Reads go through Read, which leaves them pending until
 * the cursor reaches a transfer of their kind. Answer then produces the recorded bytes and moves
 * the cursor, except after a recorded timeout, where TransferGivenUp moves it. The program's bTags
 * are paired with the recorded ones as they are sent, and the answers are rewritten from those
 * pairs.
 */
#include "replayed_device.h"

#include "usbtmc_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint8_t kRequestTypeStandardDeviceIn = 0x80;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kDescriptorTypeString = 3;
constexpr std::uint16_t kLanguageEnglishUs = 0x0409;

const char *KindName(TracedTransfer::Kind kind)
{
	switch (kind) {
	case TracedTransfer::Kind::Control:
		return "a control request";
	case TracedTransfer::Kind::BulkOut:
		return "a Bulk-OUT transfer";
	case TracedTransfer::Kind::BulkIn:
		return "a Bulk-IN read";
	case TracedTransfer::Kind::InterruptIn:
		return "an interrupt-IN read";
	case TracedTransfer::Kind::ClearHalt:
		return "a clear-halt";
	case TracedTransfer::Kind::Reset:
		return "a reset";
	}
	return "a transfer";
}

// Requests whose wValue is a bTag: the transfer aborted, or the status
// byte's own.
bool ValueIsTag(std::uint8_t requestType, std::uint8_t request)
{
	// The mask keeps the type bits of the request type, where 0x20 is a class request: 0xA1 gives
	// 0x20 and passes, while a vendor request 0xC0 gives 0x40 and does not. Without this test, a
	// standard or vendor request with the same number would have its value taken for a tag.
	return (requestType & 0x60) == 0x20 &&
	        (request == usbtmc::kInitiateAbortBulkOut || request == usbtmc::kInitiateAbortBulkIn ||
	         request == usbtmc::kReadStatusByte);
}

// A USBTMC header at the start of `bytes` in `direction`: its bTag and
// inverse are at 1 and 2.
bool HasHeader(const std::vector<unsigned char> &bytes, usbtmc::Direction direction)
{
	return usbtmc::HeaderAt(bytes.data(), bytes.size(), direction).has_value();
}

}  // namespace

// Only a reference is kept, so the recording must outlive the device and its transfers must not
// change during the replay.
ReplayedDevice::ReplayedDevice(const TraceRecording &recording) : recording_(recording)
{
}

std::vector<unsigned char> ReplayedDevice::Descriptors() const
{
	const UsbtmcInterface &interface = recording_.interface;
	UsbtmcDescriptorLayout layout;
	layout.vendor = recording_.vendor;
	layout.product = recording_.product;
	layout.hasSerial = !recording_.serial.empty();
	layout.configuration = interface.configuration;
	layout.interfaceNumber = interface.number;
	layout.protocol = interface.protocol;
	layout.bulkOut = interface.bulkOut;
	layout.bulkIn = interface.bulkIn;
	layout.bulkPacket = interface.bulkInMaxPacket;
	layout.interruptIn = interface.interruptIn;
	layout.interruptPacket = interface.interruptInMaxPacket;
	layout.highSpeed = interface.highSpeed;
	// An interface number other than 0 implies another interface before it, so the descriptors get
	// a vendor interface to take number 0.
	layout.vendorInterfaceFirst = interface.number != 0;
	return UsbtmcDescriptors(layout);
}

const TracedTransfer *ReplayedDevice::Current() const
{
	// Null once the whole recording has been played, so callers test it before use.
	return next_ < recording_.transfers.size() ? &recording_.transfers[next_] : nullptr;
}

void ReplayedDevice::Depart(const std::string &what)
{
	// Only the first departure is kept. A non-empty departure_ is also the flag by which the
	// transfer methods stall, and it isn't cleared again.
	if (!departure_.empty())
		return;
	const TracedTransfer *recorded = Current();
	departure_ = recorded != nullptr ? "the program departs from the recording at line " +
	                std::to_string(recorded->line) + " of the trace: " + what
	                                 : "the program goes on past the recording's end: " + what;
	log.push_back("departs: " + departure_);
	std::fprintf(stderr, "instrument-sim: replay: %s; answered with a stall from here on\n", departure_.c_str());
}

std::uint8_t ReplayedDevice::LiveTag(std::uint8_t recorded) const
{
	// A tag that has not been paired yet is passed through as recorded.
	const auto found = tags_.find(recorded);
	return found != tags_.end() ? found->second : recorded;
}

// Whether the program's bTag stands for the recorded one: the first time a
// recorded bTag is met, it does.
bool ReplayedDevice::SameTag(std::uint8_t recorded, std::uint8_t live)
{
	// emplace leaves an existing pair alone. If recorded tag 5 first comes with live tag 9, the
	// pair 5 to 9 is stored; a later 5 must come with 9 again, and 10 is a mismatch.
	const auto [found, added] = tags_.emplace(recorded, live);
	return added || found->second == live;
}

// What the recording answered, with the program's bTags in its headers and
// status answers.
SimulatedUsbDevice::Transfer ReplayedDevice::Answer(const TracedTransfer &recorded, unsigned char *data,
                                                    std::size_t capacity)
{
	std::vector<unsigned char> bytes(recorded.bytes.begin() + static_cast<std::ptrdiff_t>(deliveredOfNext_),
	                                 recorded.bytes.end());
	// Tags sit only at the start of a transfer. In a later piece, bytes 1 and 2 are payload and
	// must stay as recorded.
	if (deliveredOfNext_ == 0) {
		if (recorded.kind == TracedTransfer::Kind::BulkIn && HasHeader(bytes, usbtmc::Direction::In)) {
			bytes[1] = LiveTag(bytes[1]);
			// The header carries the tag's complement too, so it must follow the new tag: 0x05
			// goes with 0xFA.
			bytes[2] = static_cast<unsigned char>(~bytes[1]);
		} else if (recorded.kind == TracedTransfer::Kind::InterruptIn && !bytes.empty() &&
		           (bytes[0] & usbtmc::kStatusNotification) != 0) {
			// The low seven bits of the first notification byte hold the tag; the flag bit is put
			// back around the live one.
			const auto tag = static_cast<std::uint8_t>(bytes[0] & 0x7F);
			bytes[0] = static_cast<unsigned char>(usbtmc::kStatusNotification | LiveTag(tag));
		} else if (recorded.kind == TracedTransfer::Kind::Control && bytes.size() >= 2 &&
		           ValueIsTag(recorded.requestType, recorded.request)) {
			bytes[1] = LiveTag(bytes[1]);
		}
	}
	const std::size_t count = std::min(bytes.size(), capacity);
	// A recorded ZLP has no bytes, and the copy is skipped for it because the pointers may then be
	// null.
	if (count > 0)
		std::memcpy(data, bytes.data(), count);
	switch (recorded.status) {
	case UsbStatus::Ok:
		// The cursor stays until the entry is used up. With 1000 recorded bytes and reads of 512,
		// the first read gets 512 and stays here; the second gets the other 488 and moves on.
		if (count < bytes.size()) {  // the program reads in smaller pieces
			deliveredOfNext_ += count;
			return {Outcome::Ok, count};
		}
		break;
	case UsbStatus::Stall:
		break;
	case UsbStatus::Overflow:
		// An overflow ends the entry at once, even if some of its bytes did not fit in the buffer.
		++next_, deliveredOfNext_ = 0;
		return {Outcome::Overflow, count};
	case UsbStatus::Timeout:
	case UsbStatus::NoDevice:
	case UsbStatus::Error:
		// What came before the timeout, once; then nothing until the
		// program gives up.
		deliveredOfNext_ += count;
		// The cursor is left on this entry, since only TransferGivenUp may move it now. A
		// different request sent before then is compared with this entry and departs.
		awaitingGiveUp_ = true;
		return {Outcome::Nak, count};
	}
	++next_, deliveredOfNext_ = 0;
	return {recorded.status == UsbStatus::Stall ? Outcome::Stall : Outcome::Ok, count};
}

SimulatedUsbDevice::Outcome ReplayedDevice::BulkOut(const unsigned char *data, std::size_t length)
{
	const TracedTransfer *recorded = Current();
	if (!departure_.empty())
		return Outcome::Stall;
	const std::vector<unsigned char> sent(data, data + length);
	bool same = recorded != nullptr && recorded->kind == TracedTransfer::Kind::BulkOut &&
	        recorded->bytes.size() == length;
	// Byte 2 is the tag's complement and differs whenever the tag does, so the comparison skips it
	// along with byte 1 and resumes at 3. SameTag comes last because it may store a pair, which a
	// transfer that differs elsewhere must not do.
	if (same && HasHeader(recorded->bytes, usbtmc::Direction::Out) && HasHeader(sent, usbtmc::Direction::Out)) {
		// Equal but for the bTag, which stands for the recorded one.
		same = sent[0] == recorded->bytes[0] &&
		        std::equal(sent.begin() + 3, sent.end(), recorded->bytes.begin() + 3) &&
		        SameTag(recorded->bytes[1], sent[1]);
	} else if (same) {
		// Without a header on both sides there is no tag to allow for, so each byte must match.
		same = sent == recorded->bytes;
	}
	// Unlike a read, an outgoing transfer does not wait its turn: sent while the recording has a
	// read next, it departs.
	if (!same) {
		const std::string has = recorded != nullptr ? KindName(recorded->kind) : "nothing more";
		Depart(recorded != nullptr && recorded->kind == TracedTransfer::Kind::BulkOut
		               ? "it sent other bytes on Bulk-OUT than the recording has"
		               : "it sent a Bulk-OUT transfer of " + std::to_string(length) +
		                       " bytes where the recording has " + has);
		return Outcome::Stall;
	}
	// The cursor stays, so the same transfer offered again matches again and remains pending until
	// it is given up.
	if (recorded->status == UsbStatus::Timeout) {
		awaitingGiveUp_ = true;
		return Outcome::Nak;
	}
	++next_;
	return recorded->status == UsbStatus::Ok ? Outcome::Ok : Outcome::Stall;
}

SimulatedUsbDevice::Transfer ReplayedDevice::Read(TracedTransfer::Kind kind, unsigned char *data, std::size_t capacity)
{
	if (!departure_.empty())
		return {Outcome::Stall, 0};
	const TracedTransfer *recorded = Current();
	// A read waits its turn; one the recording timed out gives nothing more.
	if (recorded == nullptr || recorded->kind != kind || awaitingGiveUp_)
		return {Outcome::Nak, 0};
	return Answer(*recorded, data, capacity);
}

SimulatedUsbDevice::Transfer ReplayedDevice::BulkIn(unsigned char *data, std::size_t capacity)
{
	return Read(TracedTransfer::Kind::BulkIn, data, capacity);
}

SimulatedUsbDevice::Transfer ReplayedDevice::InterruptIn(unsigned char *data, std::size_t capacity)
{
	return Read(TracedTransfer::Kind::InterruptIn, data, capacity);
}

SimulatedUsbDevice::Transfer ReplayedDevice::Control(std::uint8_t requestType, std::uint8_t request,
                                                     std::uint16_t value, std::uint16_t index, unsigned char *data,
                                                     std::uint16_t length)
{
	// The strings the library reads at open, before its trace begins.
	if (requestType == kRequestTypeStandardDeviceIn && request == kGetDescriptor &&
	    (value >> 8) == kDescriptorTypeString) {
		// String requests are answered outside the recording: they work even after a departure and
		// don't move the cursor. The low byte of the value picks the string, so 0x0302 asks for
		// the product name; 0 is the list of languages.
		const unsigned which = value & 0xFF;
		std::vector<unsigned char> descriptor;
		if (which == 0)
			descriptor = {4, kDescriptorTypeString, kLanguageEnglishUs & 0xFF, kLanguageEnglishUs >> 8};
		else if (which == 1)
			descriptor = StringDescriptorOf(recording_.manufacturer);
		else if (which == 2)
			descriptor = StringDescriptorOf(recording_.productName);
		else if (which == 3 && !recording_.serial.empty())
			descriptor = StringDescriptorOf(recording_.serial);
		else
			return {Outcome::Stall, 0};
		// A shorter request gets the start of the descriptor, whose first byte still tells the
		// full length.
		const std::size_t count = std::min<std::size_t>(descriptor.size(), length);
		std::memcpy(data, descriptor.data(), count);
		return {Outcome::Ok, count};
	}
	if (!departure_.empty())
		return {Outcome::Stall, 0};
	const TracedTransfer *recorded = Current();
	// The length compared is the one the program asked for, not the number of bytes that came
	// back. For requests with a tag, only the low byte of the value may differ.
	const bool same = recorded != nullptr && recorded->kind == TracedTransfer::Kind::Control &&
	        recorded->requestType == requestType && recorded->request == request && recorded->index == index &&
	        recorded->asked == length &&
	        (ValueIsTag(requestType, request) ? SameTag(static_cast<std::uint8_t>(recorded->value & 0xFF),
	                                                    static_cast<std::uint8_t>(value & 0xFF)) &&
	                         (recorded->value >> 8) == (value >> 8)
	                                          : recorded->value == value);
	if (!same) {
		char what[256];
		std::snprintf(what, sizeof what,
		              "it sent control request 0x%02X %u (value %u, index 0x%02X, %u bytes) where the "
		              "recording has %s",
		              requestType, request, value, index, length,
		              recorded != nullptr ? KindName(recorded->kind) : "nothing more");
		Depart(what);
		return {Outcome::Stall, 0};
	}
	return Answer(*recorded, data, length);
}

// A clear-halt the recording doesn't have here is ignored and is no departure. One it does have
// must come, though: until then the cursor stays on it, reads remain pending and other requests
// depart.
void ReplayedDevice::ClearHalt(std::uint8_t endpoint)
{
	const TracedTransfer *recorded = Current();
	if (departure_.empty() && recorded != nullptr && recorded->kind == TracedTransfer::Kind::ClearHalt &&
	    recorded->endpoint == endpoint)
		++next_;
}

// Matched as loosely as a clear-halt. The tag pairs survive it.
void ReplayedDevice::Reset()
{
	const TracedTransfer *recorded = Current();
	if (departure_.empty() && recorded != nullptr && recorded->kind == TracedTransfer::Kind::Reset)
		++next_;
}

void ReplayedDevice::TransferGivenUp(std::uint8_t endpoint)
{
	const TracedTransfer *recorded = Current();
	if (!awaitingGiveUp_ || recorded == nullptr)
		return;
	const bool control = recorded->kind == TracedTransfer::Kind::Control;
	// Control transfers are given up on endpoint 0, and an interrupt read takes its address from
	// the recorded interface. Giving up a transfer on another endpoint leaves the current one
	// pending.
	const std::uint8_t recordedEndpoint = control                 ? 0
	        : recorded->kind == TracedTransfer::Kind::InterruptIn ? recording_.interface.interruptIn
	                                                              : recorded->endpoint;
	if (recordedEndpoint != endpoint)
		return;
	awaitingGiveUp_ = false;
	// Bytes handed out before the timeout were counted, so the count must return to 0 or the next
	// entry would lose its start.
	++next_, deliveredOfNext_ = 0;
}
