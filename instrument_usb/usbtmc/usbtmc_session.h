// The USBTMC protocol over one claimed interface, shaped for the four
// functions of the instrument library:
//
//   WriteUSB type 1  -> WriteCommand: one DEV_DEP_MSG_OUT transfer with EOM
//   WriteUSB type 2  -> RequestReply: one REQUEST_DEV_DEP_MSG_IN
//   ReadUSB          -> ReadReply: the DEV_DEP_MSG_IN transfers of the reply
//   Vendor_Request_Read -> VendorRead: a vendor control-IN request
//
// A transfer that times out or brings a bad header is aborted (ABORT_BULK_IN
// or ABORT_BULK_OUT), falling back to INITIATE_CLEAR and then to a device
// reset, so that the call fails but the next exchange starts in step. Every
// loop that waits on the device is capped by a named constant.
#pragma once

#include "usb_transport.h"
#include "usbtmc_protocol.h"

#include <InstrumentUsb.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct UsbtmcTimeouts {
	unsigned transferMs;  // each bulk transfer and class request
	unsigned vendorMs;  // the vendor read
	unsigned pollDelayMs;  // between two status checks while the device says PENDING
};

class UsbtmcSession {
public:
	// The most a reply may hold: the caller's buffer.
	static constexpr std::size_t kMaxReply = INSTRUMENT_USB_MAX_REPLY;
	// Bounds on everything that waits on the device.
	static constexpr int kMaxTransfersPerReply = 64;  // EOM=0 continuations, draining included
	static constexpr int kMaxReadsPerTransfer = 1024;  // Bulk-IN reads to gather one transfer
	static constexpr int kMaxStatusPolls = 50;  // CHECK_*_STATUS while PENDING
	static constexpr int kMaxDrainReads = 1024;  // Bulk-IN reads while aborting

	UsbtmcSession(UsbTransport &transport, UsbtmcTimeouts timeouts);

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

	std::uint8_t TakeTag();
	bool SendRequest(std::uint8_t tag, std::uint32_t size);
	bool SendBulkOut(const unsigned char *data, std::size_t size, std::uint8_t tag);
	ReadOutcome ReadTransfer(std::uint8_t tag, std::uint32_t asked, unsigned char *out, std::size_t room,
	                         std::size_t &stored, bool &endOfMessage);
	ReadOutcome Classify(const UsbResult &result);
	UsbResult ReadBulkIn();

	void Recover(Endpoint endpoint, bool stalled, std::uint8_t tag);
	std::uint8_t Initiate(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                      std::uint16_t replySize);
	bool WaitForStatus(std::uint8_t requestType, std::uint8_t request, std::uint16_t index, std::uint16_t replySize,
	                   bool drainsBulkIn);
	bool AbortBulkIn(std::uint8_t tag);
	bool AbortBulkOut(std::uint8_t tag);
	bool ClearDevice();
	void ResetDevice();
	void DrainBulkIn();
	void PollDelay() const;
	bool Note(UsbStatus status);

	UsbTransport &transport_;
	UsbtmcTimeouts timeouts_;
	std::uint8_t tag_ = 0;  // the next header takes NextTag(tag_)
	bool replyRequested_ = false;
	std::uint8_t requestTag_ = 0;
	bool deviceGone_ = false;
	std::vector<unsigned char> outBuffer_;  // header, command, padding
	std::vector<unsigned char> inBuffer_;  // one Bulk-IN transfer
};
