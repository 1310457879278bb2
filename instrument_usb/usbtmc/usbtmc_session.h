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
// device splits it into packets; zero-length packets before a header, late
// transfers of an earlier request, surplus bytes and short control answers
// are taken in stride. A transfer that times out or brings a bad header is
// aborted (ABORT_BULK_IN or ABORT_BULK_OUT), falling back to INITIATE_CLEAR
// and then to a device reset, so that the call fails but the next exchange
// starts in step. Every wait is bounded by the time budget below.
#pragma once

#include "session_clock.h"
#include "usb_transport.h"
#include "usbtmc_protocol.h"

#include <InstrumentUsb.h>

#include <algorithm>
#include <array>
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
	// A drain read that sees nothing for this long finds Bulk-IN empty.
	static constexpr unsigned kDrainQuietMs = 50;

	unsigned CallTransfersMs() const { return kTransferTimeoutsPerCall * transferMs; }
	unsigned RecoveryMs() const { return std::clamp(transferMs, kMinRecoveryMs, kMaxRecoveryMs); }
};

class UsbtmcSession {
public:
	// The most a reply may hold: the caller's buffer.
	static constexpr std::size_t kMaxReply = INSTRUMENT_USB_MAX_REPLY;
	// Zero-length packets skipped before a header (or inside a transfer)
	// before the device counts as out of step.
	static constexpr int kMaxZeroLengthPackets = 8;
	// Request bTags remembered: a transfer that carries one of them (other
	// than the one being read) is a late answer to that request, skipped.
	static constexpr std::size_t kRememberedRequests = 16;
	// Bulk-OUT packets of a high-speed device are 512 bytes; a device that
	// declares less must get pieces of at most its own packet size.
	static constexpr std::size_t kHighSpeedBulkPacket = 512;

	UsbtmcSession(UsbTransport &transport, SessionClock &clock, UsbtmcTimeouts timeouts);

	// Returns the number of bytes read, 0 on failure. `data` is cleared first.
	int VendorRead(int request, int value, int index, int length, unsigned char *data);
	bool WriteCommand(const unsigned char *data, int length);
	bool RequestReply();
	// Stores the reply (at most kMaxReply bytes) and its length.
	bool ReadReply(unsigned char *data, int &length);

	// The device went away: the session is of no more use.
	bool DeviceGone() const { return deviceGone_; }

private:
	enum class ReadOutcome { Ok, Timeout, Stall, BadHeader, Failed };
	enum class Fault { Timeout, Stall, OutOfStep };

	// Where the payload of the transfer being read goes.
	struct Sink {
		unsigned char *out;
		std::size_t room;  // bytes beyond this are read and dropped
	};

	std::uint8_t TakeTag();
	bool SendRequest(std::uint8_t tag, std::uint32_t size, const Deadline &deadline);
	bool SendBulkOut(const unsigned char *data, std::size_t size, std::uint8_t tag, const Deadline &deadline);
	ReadOutcome ReadTransfer(std::uint8_t tag, std::uint8_t previousTag, std::uint32_t asked, Sink sink,
	                         const Deadline &deadline, std::size_t &stored, bool &endOfMessage);
	ReadOutcome ReadHeader(std::uint8_t tag, std::uint8_t previousTag, const Deadline &deadline,
	                       usbtmc::Header &header, std::size_t &got, bool &full);
	ReadOutcome ReadBody(const usbtmc::Header &header, std::size_t got, bool full, Sink sink,
	                     const Deadline &deadline);
	void TakePayload(std::size_t streamAt, std::size_t count, std::size_t size, Sink sink);
	bool IsEarlierRequest(std::uint8_t tag) const;
	ReadOutcome Classify(const UsbResult &result);
	UsbResult ReadBulkIn(std::size_t length, unsigned timeoutMs);
	std::size_t WholePackets(std::size_t bytes) const;

	void Recover(Endpoint endpoint, Fault fault, std::uint8_t tag);
	std::uint8_t Initiate(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                      std::uint16_t replySize, const Deadline &deadline);
	bool WaitForStatus(std::uint8_t requestType, std::uint8_t request, std::uint16_t index, std::uint16_t replySize,
	                   bool drainsBulkIn, const Deadline &deadline);
	bool AbortBulkIn(std::uint8_t tag, const Deadline &deadline);
	bool AbortBulkOut(std::uint8_t tag, const Deadline &deadline);
	bool ClearDevice(const Deadline &deadline);
	void ResetDevice();
	void DrainBulkIn(const Deadline &deadline, bool toShortPacket);
	bool Note(UsbStatus status);

	UsbTransport &transport_;
	SessionClock &clock_;
	UsbtmcTimeouts timeouts_;
	std::size_t packet_;  // Bulk-IN wMaxPacketSize
	std::size_t outPiece_;  // the most one Bulk-OUT transfer carries
	std::uint8_t tag_ = 0;  // the next header takes NextTag(tag_)
	bool replyRequested_ = false;
	std::uint8_t requestTag_ = 0;
	std::array<std::uint8_t, kRememberedRequests> earlierRequests_{};  // 0: none
	std::size_t nextRemembered_ = 0;
	bool deviceGone_ = false;
	// The last transfer read ended on a packet boundary and no short packet
	// has ended it yet: a ZLP, or a few surplus bytes, may still come.
	bool transferEndOpen_ = false;
	std::vector<unsigned char> outBuffer_;  // header, command, padding
	std::vector<unsigned char> inBuffer_;  // Bulk-IN reads land here
};
