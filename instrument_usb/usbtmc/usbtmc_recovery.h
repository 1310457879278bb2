// Brings a device back in step after a transfer failed, one rung at a time:
// a stall is cleared with clear-halt; a timeout is aborted (ABORT_BULK_IN or
// ABORT_BULK_OUT); when that does not leave the endpoint idle the device is
// cleared (INITIATE_CLEAR), and failing that reset. The call that failed
// still fails; the next exchange starts in step.
//
// It sees the device only through the pipes, and learns across queries what
// one query cannot show: a device that hears nothing of query after query is
// not in step, even when its abort says that nothing was in progress.
#pragma once

#include "usbtmc_pipes.h"
#include "usbtmc_request_result.h"
#include "usbtmc_zlp_learning.h"

#include <cstdint>

class UsbtmcRecovery {
public:
	enum class Fault {
		Timeout,
		Stall,
		OutOfStep,  // a TransferSize beyond what was asked, more than a packet holds, or endless ZLPs
	};
	// Queries in a row that the device hears nothing of, its abort finding
	// nothing in progress, before it gets the clear (and, unanswered, the
	// reset).
	static constexpr int kSilentQueriesBeforeClear = 2;

	UsbtmcRecovery(UsbtmcPipes &pipes, ZlpLearning &zlps) : pipes_(pipes), zlps_(zlps) {}

	// After a transfer on `endpoint`, under the bTag `tag`, ended in `fault`.
	void Recover(Endpoint endpoint, Fault fault, std::uint8_t tag);
	// INITIATE_CLEAR, CHECK_CLEAR_STATUS until done (Bulk-IN drained when the
	// device says it holds data), then Bulk-OUT's halt cleared, as the class
	// wants after a clear: the ladder's last rung before a reset, and the
	// bench tools' `clear`.
	UsbtmcRequestResult Clear(const Deadline &deadline);

private:
	enum class AbortOutcome {
		Aborted,  // the transfer aborted, Bulk-IN idle
		NothingInProgress,  // FAILED: the device says nothing was under way
		NotIdle,  // anything else: the clear must follow
	};
	// Whether Bulk-IN data that the device says it still holds is read while
	// a CHECK_*_STATUS request answers PENDING.
	enum class WhilePending { Wait, DrainBulkIn };

	AbortOutcome AbortBulkIn(std::uint8_t tag, const Deadline &deadline);
	bool AbortBulkOut(std::uint8_t tag, const Deadline &deadline);
	bool DeafAcrossQueries();
	void Reset();
	std::uint8_t Initiate(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                      std::uint16_t replySize, const Deadline &deadline, UsbStatus *transfer = nullptr);
	bool WaitForStatus(std::uint8_t requestType, std::uint8_t request, std::uint16_t index, std::uint16_t replySize,
	                   WhilePending whilePending, const Deadline &deadline);

	UsbtmcPipes &pipes_;
	ZlpLearning &zlps_;
};
