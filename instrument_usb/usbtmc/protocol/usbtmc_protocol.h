// USB Test & Measurement Class (USBTMC 1.0) wire format: the Bulk-OUT and
// Bulk-IN message headers, class-specific control requests and their status
// values. Multi-byte fields are little-endian and are written and read byte
// by byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace usbtmc {

// Interface class, subclass and protocols that identify a USBTMC interface.
inline constexpr std::uint8_t kInterfaceClass = 0xFE;  // application specific
inline constexpr std::uint8_t kInterfaceSubclass = 0x03;  // test and measurement
inline constexpr std::uint8_t kProtocolUsbtmc = 0x00;
inline constexpr std::uint8_t kProtocolUsb488 = 0x01;

// Bulk message header: MsgID, bTag, bTagInverse, reserved, then eight bytes
// specific to the MsgID. Messages are padded to a multiple of four bytes.
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kAlignment = 4;

enum MsgId : std::uint8_t {
	kDevDepMsgOut = 1,  // host to device: a command's bytes
	kRequestDevDepMsgIn = 2,  // host to device: "send me up to N bytes"
	kDevDepMsgIn = 2,  // device to host: the bytes asked for
	kTrigger = 128,  // USB488, host to device: a group execute trigger; header only
};

// bmTransferAttributes
inline constexpr std::uint8_t kAttributeEom = 0x01;  // last transfer of the message
inline constexpr std::uint8_t kAttributeTermCharEnabled = 0x02;  // request only; never set here

// Class-specific requests (bRequest) and their bmRequestType.
enum Request : std::uint8_t {
	kInitiateAbortBulkOut = 1,
	kCheckAbortBulkOutStatus = 2,
	kInitiateAbortBulkIn = 3,
	kCheckAbortBulkInStatus = 4,
	kInitiateClear = 5,
	kCheckClearStatus = 6,
	kGetCapabilities = 7,
	kIndicatorPulse = 64,
	// USB488
	kReadStatusByte = 128,
	kRenControl = 160,
	kGoToLocal = 161,
	kLocalLockout = 162,
};
inline constexpr std::uint8_t kRequestTypeClassInterfaceIn = 0xA1;  // wIndex = interface
inline constexpr std::uint8_t kRequestTypeClassEndpointIn = 0xA2;  // wIndex = endpoint address
inline constexpr std::uint8_t kRequestTypeVendorDeviceIn = 0xC0;
// USB's own GET_STATUS of an endpoint (chapter 9): bit 0 of its two bytes is
// the endpoint's halt.
inline constexpr std::uint8_t kRequestTypeStandardEndpointIn = 0x82;
inline constexpr std::uint8_t kGetStatus = 0;
inline constexpr std::uint16_t kGetStatusReplySize = 2;
inline constexpr std::uint8_t kEndpointHalted = 0x01;

// Reply lengths of the class requests.
inline constexpr std::uint16_t kInitiateAbortReplySize = 2;  // USBTMC_status, bTag
inline constexpr std::uint16_t kCheckAbortReplySize = 8;  // USBTMC_status, flags, 2 reserved, NBYTES
inline constexpr std::uint16_t kInitiateClearReplySize = 1;  // USBTMC_status
inline constexpr std::uint16_t kCheckClearReplySize = 2;  // USBTMC_status, bmClear
inline constexpr std::uint16_t kCapabilitiesReplySize = 0x18;
inline constexpr std::uint16_t kReadStatusByteReplySize = 3;  // USBTMC_status, bTag, status byte
inline constexpr std::uint16_t kUsb488ReplySize =
        1;  // USBTMC_status: REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT, INDICATOR_PULSE

// READ_STATUS_BYTE carries a bTag of 2 to 127; on an interface with an
// interrupt-IN endpoint the status byte comes there, after 0x80 | bTag.
inline constexpr std::uint8_t kFirstStatusTag = 2;
inline constexpr std::uint8_t kLastStatusTag = 127;
inline constexpr std::uint8_t kStatusNotification = 0x80;
inline constexpr std::size_t kStatusNotificationSize = 2;
// A service request (SRQ) comes on interrupt-IN as 0x81 and the status byte.
inline constexpr std::uint8_t kServiceRequestNotification = 0x81;

// GET_CAPABILITIES: where the fields are, and their bits.
struct Capabilities {
	std::uint16_t usbtmcVersion = 0;  // BCD: 0x0100 is 1.00
	bool indicatorPulse = false;
	bool talkOnly = false;
	bool listenOnly = false;
	bool termChar = false;
	bool usb488 = false;  // the USB488 part below was answered
	std::uint16_t usb488Version = 0;
	bool usb4882 = false;  // a USB488.2 interface
	bool renGtlLlo = false;  // REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT
	bool trigger = false;
	bool scpi = false;
	bool sr1 = false;  // service request
	bool rl1 = false;  // remote/local
	bool dt1 = false;  // device trigger
};

// Reads a GET_CAPABILITIES answer of `length` bytes (the status byte
// first); the USB488 part only where `usb488` (interface protocol 1) and the
// answer holds it. Missing bytes count as zero.
inline Capabilities ParseCapabilities(const unsigned char *answer, std::size_t length, bool usb488)
{
	const auto at = [&](std::size_t i) { return i < length ? answer[i] : static_cast<unsigned char>(0); };
	Capabilities c;
	c.usbtmcVersion = static_cast<std::uint16_t>(at(2) | at(3) << 8);
	c.indicatorPulse = (at(4) & 0x04) != 0;
	c.talkOnly = (at(4) & 0x02) != 0;
	c.listenOnly = (at(4) & 0x01) != 0;
	c.termChar = (at(5) & 0x01) != 0;
	c.usb488 = usb488;
	if (usb488) {
		c.usb488Version = static_cast<std::uint16_t>(at(12) | at(13) << 8);
		c.usb4882 = (at(14) & 0x04) != 0;
		c.renGtlLlo = (at(14) & 0x02) != 0;
		c.trigger = (at(14) & 0x01) != 0;
		c.scpi = (at(15) & 0x08) != 0;
		c.sr1 = (at(15) & 0x04) != 0;
		c.rl1 = (at(15) & 0x02) != 0;
		c.dt1 = (at(15) & 0x01) != 0;
	}
	return c;
}

// USBTMC_status, first byte of every class request's reply.
enum Status : std::uint8_t {
	kStatusSuccess = 0x01,
	kStatusPending = 0x02,
	kStatusFailed = 0x80,
	kStatusTransferNotInProgress = 0x81,
	kStatusSplitNotInProgress = 0x82,
	kStatusSplitInProgress = 0x83,
};
// The names the class text gives requests and status values, for traces
// and messages.
inline const char *RequestName(std::uint8_t request)
{
	switch (request) {
	case kInitiateAbortBulkOut:
		return "INITIATE_ABORT_BULK_OUT";
	case kCheckAbortBulkOutStatus:
		return "CHECK_ABORT_BULK_OUT_STATUS";
	case kInitiateAbortBulkIn:
		return "INITIATE_ABORT_BULK_IN";
	case kCheckAbortBulkInStatus:
		return "CHECK_ABORT_BULK_IN_STATUS";
	case kInitiateClear:
		return "INITIATE_CLEAR";
	case kCheckClearStatus:
		return "CHECK_CLEAR_STATUS";
	case kGetCapabilities:
		return "GET_CAPABILITIES";
	case kIndicatorPulse:
		return "INDICATOR_PULSE";
	case kReadStatusByte:
		return "READ_STATUS_BYTE";
	case kRenControl:
		return "REN_CONTROL";
	case kGoToLocal:
		return "GO_TO_LOCAL";
	case kLocalLockout:
		return "LOCAL_LOCKOUT";
	default:
		return "REQUEST";
	}
}

inline const char *StatusName(std::uint8_t status)
{
	switch (status) {
	case kStatusSuccess:
		return "STATUS_SUCCESS";
	case kStatusPending:
		return "STATUS_PENDING";
	case kStatusFailed:
		return "STATUS_FAILED";
	case kStatusTransferNotInProgress:
		return "STATUS_TRANSFER_NOT_IN_PROGRESS";
	case kStatusSplitNotInProgress:
		return "STATUS_SPLIT_NOT_IN_PROGRESS";
	case kStatusSplitInProgress:
		return "STATUS_SPLIT_IN_PROGRESS";
	default:
		return "an unknown status";
	}
}

// Second byte of CHECK_ABORT_BULK_IN_STATUS / CHECK_CLEAR_STATUS replies:
// the device still holds Bulk-IN data that the host must read.
inline constexpr std::uint8_t kBulkInFifoNotEmpty = 0x01;

struct Header {
	std::uint8_t msgId = 0;
	std::uint8_t tag = 0;
	std::uint8_t tagInverse = 0;
	std::uint32_t transferSize = 0;
	std::uint8_t attributes = 0;
	std::uint8_t termChar = 0;
};

// The next bTag after `tag`: 1 to 255, never 0.
inline std::uint8_t NextTag(std::uint8_t tag)
{
	return tag == 255 ? 1 : static_cast<std::uint8_t>(tag + 1);
}

inline std::size_t PaddedSize(std::size_t size)
{
	return (size + kAlignment - 1) / kAlignment * kAlignment;
}

inline void PutUint32(unsigned char *out, std::uint32_t value)
{
	out[0] = static_cast<unsigned char>(value);
	out[1] = static_cast<unsigned char>(value >> 8);
	out[2] = static_cast<unsigned char>(value >> 16);
	out[3] = static_cast<unsigned char>(value >> 24);
}

inline std::uint32_t GetUint32(const unsigned char *in)
{
	return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
	        static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Writes the 12 header bytes.
inline void EncodeHeader(const Header &header, unsigned char (&out)[kHeaderSize])
{
	out[0] = header.msgId;
	out[1] = header.tag;
	out[2] = static_cast<unsigned char>(~header.tag);
	out[3] = 0;
	PutUint32(out + 4, header.transferSize);
	out[8] = header.attributes;
	out[9] = header.termChar;
	out[10] = 0;
	out[11] = 0;
}

// A Bulk-OUT message in `out`: the header with what varies (MsgID, bTag,
// TransferSize, bmTransferAttributes), then `size` bytes of `payload`, then
// zeros to the alignment.
inline void EncodeBulkOut(MsgId msgId, std::uint8_t tag, std::uint32_t transferSize, std::uint8_t attributes,
                          const unsigned char *payload, std::size_t size, std::vector<unsigned char> &out)
{
	Header header;
	header.msgId = msgId;
	header.tag = tag;
	header.transferSize = transferSize;
	header.attributes = attributes;
	unsigned char encoded[kHeaderSize];
	EncodeHeader(header, encoded);
	out.assign(PaddedSize(kHeaderSize + size), 0);
	std::copy(encoded, encoded + kHeaderSize, out.begin());
	if (size > 0)
		std::copy(payload, payload + size, out.begin() + kHeaderSize);
}

inline Header DecodeHeader(const unsigned char *in)
{
	Header header;
	header.msgId = in[0];
	header.tag = in[1];
	header.tagInverse = in[2];
	header.transferSize = GetUint32(in + 4);
	header.attributes = in[8];
	header.termChar = in[9];
	return header;
}

// Whether bytes begin as a header would, with a MsgID of the class
// (DEV_DEP_MSG_OUT, DEV_DEP_MSG_IN, VENDOR_SPECIFIC_OUT and _IN, TRIGGER),
// whether or not the rest of it holds: a header, or a broken one. A reply
// that a device sends without a header begins with its text instead.
inline bool BeginsWithAMsgId(const unsigned char *bytes, std::size_t size)
{
	constexpr std::uint8_t kVendorSpecificOut = 126, kVendorSpecificIn = 127;
	return bytes != nullptr && size > 0 &&
	        (bytes[0] == kDevDepMsgOut || bytes[0] == kDevDepMsgIn || bytes[0] == kVendorSpecificOut ||
	         bytes[0] == kVendorSpecificIn || bytes[0] == kTrigger);
}

// Which pipe a transfer went on.
enum class Direction { Out, In };

// The header that the `size` bytes at `bytes` begin with, if they begin
// with one: twelve bytes, a MsgID that the pipe carries (Bulk-IN:
// DEV_DEP_MSG_IN; Bulk-OUT: DEV_DEP_MSG_OUT, REQUEST_DEV_DEP_MSG_IN,
// TRIGGER) and a bTagInverse that is bTag's complement. The one rule by which
// the session and the trace tell a header from bytes that are none (the rest
// of a transfer, stray bytes, a reply sent without one).
inline std::optional<Header> HeaderAt(const unsigned char *bytes, std::size_t size, Direction direction)
{
	if (bytes == nullptr || size < kHeaderSize)
		return std::nullopt;
	const Header header = DecodeHeader(bytes);
	const bool carried = direction == Direction::In
	        ? header.msgId == kDevDepMsgIn
	        : header.msgId == kDevDepMsgOut || header.msgId == kRequestDevDepMsgIn || header.msgId == kTrigger;
	if (!carried || header.tagInverse != static_cast<std::uint8_t>(~header.tag))
		return std::nullopt;
	return header;
}

}  // namespace usbtmc
