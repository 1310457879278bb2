#include "usbtmc_pipes.h"

#include <limits>

UsbtmcPipes::UsbtmcPipes(UsbTransport &transport, SessionClock &clock, UsbtmcTimeouts timeouts,
                         std::size_t largestTransfer)
        : transport_(transport), clock_(clock), timeouts_(timeouts),
          packet_(std::max<std::size_t>(transport.Interface().bulkInMaxPacket, 1)),
          outPiece_(std::numeric_limits<std::size_t>::max())
{
	// A high-speed device that declares bulk packets under 512 bytes really
	// sends and takes packets of that size; a host controller that assumes
	// 512 overruns its Bulk-OUT endpoint, which then stops taking data. Such
	// a device gets its commands one packet per transfer.
	const UsbtmcInterface &interface = transport.Interface();
	const std::size_t outPacket = interface.bulkOutMaxPacket;
	if (interface.highSpeed && outPacket > 0 &&
	    (outPacket < kHighSpeedBulkPacket || interface.bulkInMaxPacket < kHighSpeedBulkPacket))
		outPiece_ = outPacket;
	// Whole packets for the largest transfer, and one more for the room that
	// lets a ZLP end a read: no read asks for more, and a device can never
	// overflow the buffer.
	inBuffer_.resize(WholePackets(largestTransfer) + packet_);
}

std::size_t UsbtmcPipes::WholePackets(std::size_t bytes) const
{
	return (bytes + packet_ - 1) / packet_ * packet_;
}

// Every transfer's status passes here: a vanished device is remembered.
UsbStatus UsbtmcPipes::Noted(UsbStatus status)
{
	if (status == UsbStatus::NoDevice)
		deviceGone_ = true;
	return status;
}

UsbResult UsbtmcPipes::Send(const unsigned char *data, std::size_t size, const Deadline &deadline)
{
	UsbResult result{UsbStatus::Ok, 0};
	std::size_t taken = 0;
	bool ok = true;
	while (ok && taken < size) {
		const std::size_t piece = std::min(outPiece_, size - taken);
		result = transport_.BulkOut(data + taken, piece, deadline.Wait(timeouts_.transferMs));
		ok = Noted(result.status) == UsbStatus::Ok && result.transferred == piece;
		taken += std::min(result.transferred, piece);
	}
	if (!ok && result.status == UsbStatus::Ok)
		result.status = UsbStatus::Timeout;
	// Sent in pieces, a transfer whose last piece fills a packet has not
	// ended for the device until a zero-length packet says so.
	if (ok && outPiece_ != std::numeric_limits<std::size_t>::max() && size % outPiece_ == 0)
		result = transport_.BulkOut(data, 0, deadline.Wait(timeouts_.transferMs));
	if (ok && result.status == UsbStatus::Ok)
		++messagesTaken_;
	return {Noted(result.status), taken};
}

UsbResult UsbtmcPipes::Receive(std::size_t length, unsigned timeoutMs)
{
	const UsbResult result = transport_.BulkIn(inBuffer_.data(), length, timeoutMs);
	Noted(result.status);
	if (result.status == UsbStatus::Ok || result.transferred > 0) {
		heard_ = true;  // the device sent something: it is not deaf
		++readsHeard_;
	}
	return result;
}

// (A device with 64-byte packets at high speed ends every read after one
// packet on some hosts, so a short read of whole packets proves nothing.)
bool UsbtmcPipes::EndsTransfer(const UsbResult &result) const
{
	return result.transferred % packet_ != 0 || result.transferred == 0;
}

UsbStatus UsbtmcPipes::Drain(const Deadline &deadline, DrainUntil until, unsigned quietMs)
{
	UsbStatus last = UsbStatus::Timeout;
	while (!deadline.Passed()) {
		const UsbResult result = Receive(inBuffer_.size(), deadline.Wait(quietMs));
		last = result.status;
		if (result.status == UsbStatus::Timeout && result.transferred > 0)
			continue;  // data still flowing
		if (result.status != UsbStatus::Ok || (until == DrainUntil::ShortPacket && EndsTransfer(result)))
			break;
	}
	return last;
}

UsbResult UsbtmcPipes::Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                               unsigned char *answer, std::uint16_t size, unsigned timeoutMs)
{
	const UsbResult result = transport_.ControlIn(requestType, request, value, index, answer, size, timeoutMs);
	Noted(result.status);
	return result;
}

UsbResult UsbtmcPipes::InterruptIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs)
{
	const UsbResult result = transport_.InterruptIn(data, capacity, timeoutMs);
	Noted(result.status);
	return result;
}

UsbStatus UsbtmcPipes::ClearHalt(Endpoint endpoint)
{
	return Noted(transport_.ClearHalt(endpoint));
}

UsbStatus UsbtmcPipes::Reset()
{
	return Noted(transport_.ResetDevice());
}
