// What the session learns of the zero-length packet (ZLP) that ends a
// Bulk-IN transfer filling its last packet.
//
// By the class text such a transfer ends with a ZLP; some devices never
// send it (and a read that waits for it waits in vain), others take no new
// command until it has been read. So the first such transfer is read to its
// end exactly, and the ZLP looked for, briefly (TakeAfterTransfer). Once a
// device has sent one, every read gets a packet of room (Room), so that the
// ZLP ends the read that brings the transfer's last bytes: no read more. One
// that never sent it is never waited on again. A device that sent ZLPs and
// then leaves one out (Missed) costs the one read that waited for it, which
// keeps the bytes that came: from then on it counts as one that sends none
// (Forget). Where a read that times out may report none of its bytes
// (UsbTransport::CancelledReadsKeepTheirBytes), no read gets that room: each
// transfer is read to its end exactly, and its ZLP by the brief look after
// it. The session looks again (Relearn) after a reset, and after a
// Bulk-OUT timeout: a command the device would not take may be its way of
// waiting for a ZLP.
#pragma once

#include "usbtmc_pipes.h"

#include <cstddef>

class ZlpLearning {
public:
	explicit ZlpLearning(UsbtmcPipes &pipes) : pipes_(pipes) {}

	// The room beyond a transfer's bytes that a read asks for, so that the
	// ZLP ends it.
	std::size_t Room() const;
	// A read given `room` for the ZLP timed out after whole packets: the
	// device sent its bytes and no ZLP.
	bool Missed(const UsbResult &result, std::size_t room) const;
	void Forget();
	void Relearn();

	// Whether the transfer last read ended on a packet boundary with no short
	// packet after it: a ZLP, or a few surplus bytes, may still come.
	void TransferLeftOpen(bool open) { transferEndOpen_ = open; }
	void TransferEnded() { transferEndOpen_ = false; }
	// After the answer to our own request (only then is nothing else queued
	// behind it: after a stale one, the probe could take the first packet of
	// ours), reads the ZLP that a transfer left open may still bring.
	void TakeAfterTransfer(const Deadline &deadline);

private:
	enum class Habit { Unknown, Sent, NotSent };

	UsbtmcPipes &pipes_;
	Habit habit_ = Habit::Unknown;
	bool transferEndOpen_ = false;
};
