// The transfers of one USBTMC interface, as the layers above the transport
// use them: every wait bounded, Bulk-OUT cut to what the device takes,
// Bulk-IN read into one buffer that no device can overflow, and two facts
// noted on the way, whichever layer made the transfer: the device is gone,
// and whether Bulk-IN has brought anything since the query began.
//
// Nothing here decides what a fault means; the message exchange and the
// recovery ladder above do.
#pragma once

#include "session_clock.h"
#include "usb_transport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The time budget of the session, named once. With the transfer timeout T:
// one wait for the device takes at most T; the transfers of one call take at
// most 3 T between them (a long reply from a slow device may need more than
// T, never more than that); recovery after a fault takes at most
// RecoveryMs(), up to a second, and a clear the device says it is still
// working on (PENDING) up to ClearPendingMs() = T more. So a query the device
// never answers fails within T + RecoveryMs() (plus T where its clear pends),
// and no call takes longer than 4 T + 1 s, whatever the device does.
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
	// A clear the device has taken and is working on: as long as a transfer.
	unsigned ClearPendingMs() const { return transferMs; }
	// A device that takes no message while a reply an earlier program left
	// waits refuses the session's first message at once; one that takes
	// nothing of it for this long is looked at for such a reply.
	static constexpr unsigned kLeftReplyRefusalMs = 20;
	// Such a reply is there at once; nothing for this long and there is
	// none.
	static constexpr unsigned kLeftReplyQuietMs = 20;
};

// How far a drain reads.
enum class DrainUntil {
	Quiet,  // until Bulk-IN has been quiet for a moment
	ShortPacket,  // until a short packet ends the transfer under way
};

class UsbtmcPipes {
public:
	// Bulk-OUT packets of a high-speed device are 512 bytes; a device that
	// declares less must get pieces of at most its own packet size.
	static constexpr std::size_t kHighSpeedBulkPacket = 512;

	// `largestTransfer` is the most one Bulk-IN transfer may hold, header and
	// alignment included.
	UsbtmcPipes(UsbTransport &transport, SessionClock &clock, UsbtmcTimeouts timeouts, std::size_t largestTransfer);

	SessionClock &Clock() const { return clock_; }
	const UsbtmcTimeouts &Timeouts() const { return timeouts_; }
	const UsbtmcInterface &Interface() const { return transport_.Interface(); }
	bool CancelledReadsKeepTheirBytes() const { return transport_.CancelledReadsKeepTheirBytes(); }
	std::size_t Packet() const { return packet_; }
	// Rounds up to whole Bulk-IN packets.
	std::size_t WholePackets(std::size_t bytes) const;

	// One Bulk-OUT transfer, in pieces where the device needs them. A piece
	// taken in part counts as a timeout: the device stopped taking data.
	// `transferred` is what the device took of it.
	UsbResult Send(const unsigned char *data, std::size_t size, const Deadline &deadline);

	// One Bulk-IN read of up to `length` bytes (at most Capacity()) into
	// Received().
	UsbResult Receive(std::size_t length, unsigned timeoutMs);
	const unsigned char *Received() const { return inBuffer_.data(); }
	std::size_t Capacity() const { return inBuffer_.size(); }
	// A read that ends before it is full, with a length that is not a whole
	// number of packets, ended at a short packet: the device's transfer is
	// over.
	bool EndsTransfer(const UsbResult &result) const;
	// Reads and drops Bulk-IN data, never past the deadline. Bulk-IN counts
	// as quiet once a read has waited `quietMs` for nothing. Returns how the
	// last read ended.
	UsbStatus Drain(const Deadline &deadline, DrainUntil until, unsigned quietMs = UsbtmcTimeouts::kDrainQuietMs);

	UsbResult Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                  unsigned char *answer, std::uint16_t size, unsigned timeoutMs);
	UsbResult InterruptIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs);
	UsbStatus ClearHalt(Endpoint endpoint);
	UsbStatus Reset();

	// The device went away: no transfer will reach it again.
	bool DeviceGone() const { return deviceGone_; }

	// What Bulk-IN brought while the device was asked for a reply: a query
	// begins, and anything that comes (a byte, a ZLP, a late answer) marks it
	// heard. ReadsHeard() counts the reads that ever brought anything.
	void BeginQuery() { heard_ = false; }
	bool Heard() const { return heard_; }
	std::uint64_t ReadsHeard() const { return readsHeard_; }
	// How many Bulk-OUT messages the device took whole, ever.
	std::uint64_t MessagesTaken() const { return messagesTaken_; }

private:
	UsbStatus Noted(UsbStatus status);

	UsbTransport &transport_;
	SessionClock &clock_;
	UsbtmcTimeouts timeouts_;
	std::size_t packet_;  // Bulk-IN wMaxPacketSize
	std::size_t outPiece_;  // the most one Bulk-OUT transfer carries
	std::vector<unsigned char> inBuffer_;
	bool deviceGone_ = false;
	bool heard_ = false;
	std::uint64_t readsHeard_ = 0;
	std::uint64_t messagesTaken_ = 0;
};
