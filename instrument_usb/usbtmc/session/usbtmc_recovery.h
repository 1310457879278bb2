// Brings a device back in step after a transfer failed, one rung at a time:
// a stall is cleared with clear-halt; a timeout is aborted (ABORT_BULK_IN or
// ABORT_BULK_OUT); when that does not leave the endpoint idle the device is
// cleared (INITIATE_CLEAR), and failing that reset. The call that failed
// still fails; the next exchange starts in step.
//
// It sees the device only through the pipes, and learns across exchanges
// what one cannot show: a device that hears nothing of exchange after
// exchange is not in step, even when its abort says that nothing was in
// progress, or that it aborted what it never took.
//
// Only a device that does not answer its clear at all, or answers that it
// failed, is reset. A clear the device says it is still working on
// (PENDING) is a device at work, a slow measurement say: it is waited for,
// within a budget of its own, and never reset. So is a device whose abort
// goes unanswered (its control endpoint NAKs while it measures) when it
// heard the exchange before: it is busy, not deaf, and gets no clear.
#pragma once

#include "usbtmc_pipes.h"
#include "usbtmc_request_result.h"
#include "usbtmc_zlp_learning.h"

#include <cstdint>
#include <optional>

class UsbtmcRecovery {
public:
	enum class Fault {
		Timeout,
		NotTaken,  // a Bulk-OUT transfer timed out with not a byte of it taken
		Stall,
		OutOfStep,  // a TransferSize beyond what was asked, more than a packet holds, or endless ZLPs
	};
	// Exchanges in a row that the device hears nothing of before it gets the
	// clear (and, unanswered, the reset): queries that hear nothing on
	// Bulk-IN, their abort finding nothing in progress, and messages of
	// which Bulk-OUT takes nothing.
	static constexpr int kUnheardBeforeClear = 2;

	UsbtmcRecovery(UsbtmcPipes &pipes, ZlpLearning &zlps) : pipes_(pipes), zlps_(zlps) {}

	// After a transfer on `endpoint`, under the bTag `tag`, ended in `fault`.
	void Recover(Endpoint endpoint, Fault fault, std::uint8_t tag);
	// INITIATE_CLEAR, CHECK_CLEAR_STATUS until done (Bulk-IN drained when the
	// device says it holds data), then Bulk-OUT's halt cleared, as the class
	// wants after a clear: the ladder's last rung before a reset, and the
	// bench tools' `clear`. The INITIATE_CLEAR must be answered by
	// `deadline`; once it is, the device has ClearPendingMs() to finish.
	UsbtmcRequestResult Clear(const Deadline &deadline);
	// How many times the ladder has reset the device.
	unsigned Resets() const { return resets_; }
	// The bTag of the request whose Bulk-IN transfer the last recovery
	// aborted, the device saying so (0: none).
	std::uint8_t AbortedBulkIn() const { return abortedBulkIn_; }

private:
	enum class AbortOutcome {
		Aborted,  // the transfer aborted, Bulk-IN idle
		NothingInProgress,  // FAILED: the device says nothing was under way
		NotIdle,  // anything else: the clear must follow
		Unanswered,  // the abort itself timed out: the control endpoint NAKs
	};
	// Whether Bulk-IN data that the device says it still holds is read while
	// a CHECK_*_STATUS request answers PENDING.
	enum class WhilePending { Wait, DrainBulkIn };

	// How a CHECK_*_STATUS wait ended.
	enum class Checked { Success, StillPending, Failed };

	enum class AbortOut {
		Aborted,  // Bulk-OUT idle again
		Unanswered,  // the abort itself timed out
		NotIdle,
	};

	AbortOutcome AbortBulkIn(std::uint8_t tag, const Deadline &deadline);
	AbortOut AbortBulkOut(std::uint8_t tag, const Deadline &deadline);
	void CountUnheard(bool notTaken);
	bool Deaf() const { return unheard_ >= kUnheardBeforeClear; }
	void Reset();
	std::optional<std::uint8_t> Initiate(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
	                                     std::uint16_t index, std::uint16_t replySize, const Deadline &deadline,
	                                     UsbStatus *transfer = nullptr);
	Checked WaitForStatus(std::uint8_t requestType, std::uint8_t request, std::uint16_t index,
	                      std::uint16_t replySize, WhilePending whilePending, const Deadline &deadline);

	UsbtmcPipes &pipes_;
	ZlpLearning &zlps_;
	unsigned resets_ = 0;
	std::uint8_t abortedBulkIn_ = 0;
	int unheard_ = 0;  // exchanges in a row the device heard nothing of
	std::uint64_t readsHeardAtLastUnheard_ = 0;  // a read heard since then ends the row
	// A message Bulk-OUT took whole since one it did not take ends the row.
	std::uint64_t messagesTakenAtLastUnheard_ = 0;
	bool lastUnheardNotTaken_ = false;
};
