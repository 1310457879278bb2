// USB Test & Measurement Class (USBTMC 1.0) wire format: the Bulk-OUT and
// Bulk-IN message headers, class-specific control requests and their status
// values. Multi-byte fields are little-endian and are written and read byte
// by byte.
#pragma once

#include <cstddef>
#include <cstdint>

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
};
inline constexpr std::uint8_t kRequestTypeClassInterfaceIn = 0xA1;  // wIndex = interface
inline constexpr std::uint8_t kRequestTypeClassEndpointIn = 0xA2;  // wIndex = endpoint address
inline constexpr std::uint8_t kRequestTypeVendorDeviceIn = 0xC0;

// Reply lengths of the class requests.
inline constexpr std::uint16_t kInitiateAbortReplySize = 2;  // USBTMC_status, bTag
inline constexpr std::uint16_t kCheckAbortReplySize = 8;  // USBTMC_status, flags, 2 reserved, NBYTES
inline constexpr std::uint16_t kInitiateClearReplySize = 1;  // USBTMC_status
inline constexpr std::uint16_t kCheckClearReplySize = 2;  // USBTMC_status, bmClear

// USBTMC_status, first byte of every class request's reply.
enum Status : std::uint8_t {
	kStatusSuccess = 0x01,
	kStatusPending = 0x02,
	kStatusFailed = 0x80,
	kStatusTransferNotInProgress = 0x81,
	kStatusSplitNotInProgress = 0x82,
	kStatusSplitInProgress = 0x83,
};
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

}  // namespace usbtmc
