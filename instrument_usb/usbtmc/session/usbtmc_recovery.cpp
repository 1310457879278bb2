#include "usbtmc_recovery.h"

using namespace usbtmc;

// The ladder. The abort has half of the recovery time, the clear what is
// left.
void UsbtmcRecovery::Recover(Endpoint endpoint, Fault fault, std::uint8_t tag)
{
	abortedBulkIn_ = 0;
	zlps_.TransferEnded();
	if (pipes_.DeviceGone())
		return;
	const Deadline recovery(pipes_.Clock(), pipes_.Timeouts().RecoveryMs());
	if (endpoint == Endpoint::BulkOut && (fault == Fault::Timeout || fault == Fault::NotTaken))
		zlps_.Relearn();
	// A message not taken at all, the second unheard exchange in a row: its
	// abort would prove nothing, the clear follows at once.
	bool unheardTwice = false;
	if (fault == Fault::NotTaken) {
		CountUnheard(true);
		unheardTwice = Deaf();
	}
	// A stall: clear-halt.
	if (fault == Fault::Stall) {
		if (pipes_.ClearHalt(endpoint) == UsbStatus::Ok)
			return;
	} else if (!unheardTwice) {
		// Anything else: the abort, after draining what an out-of-step device
		// sent.
		const Deadline abort(recovery, pipes_.Timeouts().RecoveryMs() / 2);
		if (fault == Fault::OutOfStep && endpoint == Endpoint::BulkIn)
			pipes_.Drain(abort, DrainUntil::Quiet);
		if (endpoint == Endpoint::BulkOut) {
			const AbortOut aborted = AbortBulkOut(tag, abort);
			if (aborted == AbortOut::Aborted)
				return;
			// Not one byte of the message taken, nor its abort answered: the
			// first such exchange in a row is a device at work (and was
			// counted above).
			if (aborted == AbortOut::Unanswered && fault == Fault::NotTaken)
				return;
		} else {
			const AbortOutcome aborted = AbortBulkIn(tag, abort);
			if (aborted == AbortOutcome::Aborted) {
				abortedBulkIn_ = tag;
				return;
			}
			if (aborted == AbortOutcome::NothingInProgress || aborted == AbortOutcome::Unanswered) {
				if (pipes_.Heard())
					return;
				CountUnheard(false);
				if (!Deaf())
					return;
			}
		}
	}
	// The clear; and when the device does not answer it, or says it failed,
	// the reset. A clear it is still working on is left to finish, and one
	// answered with a status the class does not define (0x00, from a
	// firmware that answers every class request with zeros) is an answer.
	unheard_ = 0;
	if (pipes_.DeviceGone())
		return;
	const UsbtmcRequestResult cleared = Clear(recovery);
	// USBTMC's failure statuses are 0x80 and up.
	const bool failed = !cleared.answered || (cleared.status & kStatusFailed) != 0;
	if (!cleared.ok && !cleared.pending && failed && !pipes_.DeviceGone())
		Reset();
}

UsbtmcRecovery::AbortOutcome UsbtmcRecovery::AbortBulkIn(std::uint8_t tag, const Deadline &deadline)
{
	const std::uint8_t endpoint = pipes_.Interface().EndpointAddress(Endpoint::BulkIn);
	UsbStatus transfer = UsbStatus::Ok;
	const std::optional<std::uint8_t> status = Initiate(kRequestTypeClassEndpointIn, kInitiateAbortBulkIn, tag,
	                                                    endpoint, kInitiateAbortReplySize, deadline, &transfer);
	if (!status && transfer == UsbStatus::Timeout && !pipes_.DeviceGone())
		return AbortOutcome::Unanswered;
	if (status == kStatusFailed) {
		// "No transfer in progress": a slow device may still be about to
		// answer. What comes while Bulk-IN settles is dropped; an answer
		// later than that is skipped by the next read, as stale.
		pipes_.Drain(deadline, DrainUntil::Quiet);
		return pipes_.DeviceGone() ? AbortOutcome::NotIdle : AbortOutcome::NothingInProgress;
	}
	if (status != kStatusSuccess)
		return AbortOutcome::NotIdle;
	pipes_.Drain(deadline, DrainUntil::Quiet);
	return WaitForStatus(kRequestTypeClassEndpointIn, kCheckAbortBulkInStatus, endpoint, kCheckAbortReplySize,
	                     WhilePending::DrainBulkIn, deadline) == Checked::Success
	        ? AbortOutcome::Aborted
	        : AbortOutcome::NotIdle;
}

UsbtmcRecovery::AbortOut UsbtmcRecovery::AbortBulkOut(std::uint8_t tag, const Deadline &deadline)
{
	const std::uint8_t endpoint = pipes_.Interface().EndpointAddress(Endpoint::BulkOut);
	// Whatever else the device answers, Bulk-OUT did not take the transfer:
	// "no transfer in progress" (FAILED) does not make it idle, the clear
	// must.
	UsbStatus transfer = UsbStatus::Ok;
	const std::optional<std::uint8_t> status = Initiate(kRequestTypeClassEndpointIn, kInitiateAbortBulkOut, tag,
	                                                    endpoint, kInitiateAbortReplySize, deadline, &transfer);
	if (!status && transfer == UsbStatus::Timeout && !pipes_.DeviceGone())
		return AbortOut::Unanswered;
	if (status != kStatusSuccess ||
	    WaitForStatus(kRequestTypeClassEndpointIn, kCheckAbortBulkOutStatus, endpoint, kCheckAbortReplySize,
	                  WhilePending::Wait, deadline) != Checked::Success)
		return AbortOut::NotIdle;
	// The abort leaves Bulk-OUT halted until the host clears it.
	return pipes_.ClearHalt(Endpoint::BulkOut) == UsbStatus::Ok ? AbortOut::Aborted : AbortOut::NotIdle;
}

// The device heard nothing of this exchange: not a byte, not a ZLP, came on
// Bulk-IN since it was asked for a reply (a late answer, skipped as stale,
// or drained, counts as an answer) and its abort found nothing in progress
// or went unanswered; or Bulk-OUT took nothing of a message. One such
// exchange is a device that is slow, at work on a measurement longer than
// the timeout. A second in a row is a device that is not in step, whose
// firmware cannot get out by itself: it gets the clear, and the reset when
// the clear is not answered. Anything Bulk-IN brought since the last one
// ends the row, and so does a message Bulk-OUT took whole since one it did
// not take.
void UsbtmcRecovery::CountUnheard(bool notTaken)
{
	if (pipes_.ReadsHeard() != readsHeardAtLastUnheard_ ||
	    (lastUnheardNotTaken_ && pipes_.MessagesTaken() != messagesTakenAtLastUnheard_))
		unheard_ = 0;
	readsHeardAtLastUnheard_ = pipes_.ReadsHeard();
	messagesTakenAtLastUnheard_ = pipes_.MessagesTaken();
	lastUnheardNotTaken_ = notTaken;
	++unheard_;
}

UsbtmcRequestResult UsbtmcRecovery::Clear(const Deadline &deadline)
{
	const std::uint8_t interface = pipes_.Interface().number;
	UsbStatus transfer = UsbStatus::Ok;
	const std::optional<std::uint8_t> status = Initiate(kRequestTypeClassInterfaceIn, kInitiateClear, 0, interface,
	                                                    kInitiateClearReplySize, deadline, &transfer);
	if (!status)
		return UsbtmcRequestResult::Failed("INITIATE_CLEAR",
		                                   pipes_.DeviceGone() ? UsbStatus::NoDevice : transfer);
	if (*status != kStatusSuccess)
		return UsbtmcRequestResult::Answered("INITIATE_CLEAR", *status);
	// Taken: the device works on it, as long as a transfer may take.
	const Checked checked =
	        WaitForStatus(kRequestTypeClassInterfaceIn, kCheckClearStatus, interface, kCheckClearReplySize,
	                      WhilePending::DrainBulkIn, Deadline(pipes_.Clock(), pipes_.Timeouts().ClearPendingMs()));
	if (checked == Checked::StillPending)
		return UsbtmcRequestResult::StillPending("CHECK_CLEAR_STATUS");
	if (checked == Checked::Failed)
		return UsbtmcRequestResult::Failed("CHECK_CLEAR_STATUS",
		                                   pipes_.DeviceGone() ? UsbStatus::NoDevice : UsbStatus::Timeout);
	const UsbStatus halt = pipes_.ClearHalt(Endpoint::BulkOut);
	if (halt != UsbStatus::Ok)
		return UsbtmcRequestResult::Failed("CLEAR_FEATURE(ENDPOINT_HALT) on Bulk-OUT", halt);
	return UsbtmcRequestResult::Answered("INITIATE_CLEAR", kStatusSuccess);
}

void UsbtmcRecovery::Reset()
{
	++resets_;
	pipes_.Reset();
	zlps_.Relearn();  // a device after a reset is learned anew
}

// Sends one of the INITIATE_* requests; returns the USBTMC_status it answers
// with (any value: 0x00 is no status the class defines, but an answer), or
// none when the request itself failed, with how in `transfer` (a request
// the device does not answer in time is a Timeout). Only the status byte is
// needed: some devices answer with less than the class says.
std::optional<std::uint8_t> UsbtmcRecovery::Initiate(std::uint8_t requestType, std::uint8_t request,
                                                     std::uint16_t value, std::uint16_t index, std::uint16_t replySize,
                                                     const Deadline &deadline, UsbStatus *transfer)
{
	UsbStatus ignored = UsbStatus::Ok;
	UsbStatus &how = transfer != nullptr ? *transfer : ignored;
	how = UsbStatus::Timeout;
	if (deadline.Passed())
		return std::nullopt;
	unsigned char reply[kCheckAbortReplySize] = {};
	const UsbResult result = pipes_.Control(requestType, request, value, index, reply, replySize,
	                                        deadline.Wait(pipes_.Timeouts().transferMs));
	how = result.status == UsbStatus::Ok && result.transferred < 1 ? UsbStatus::Error : result.status;
	if (result.status != UsbStatus::Ok || result.transferred < 1)
		return std::nullopt;
	return reply[0];
}

// Asks one of the CHECK_*_STATUS requests until the device stops saying
// PENDING: Success when it says SUCCESS, StillPending when the deadline
// passes while it says PENDING, Failed on any other answer or none.
UsbtmcRecovery::Checked UsbtmcRecovery::WaitForStatus(std::uint8_t requestType, std::uint8_t request,
                                                      std::uint16_t index, std::uint16_t replySize,
                                                      WhilePending whilePending, const Deadline &deadline)
{
	unsigned char reply[kCheckAbortReplySize] = {};
	bool pending = false;
	while (!deadline.Passed()) {
		const UsbResult result = pipes_.Control(requestType, request, 0, index, reply, replySize,
		                                        deadline.Wait(pipes_.Timeouts().transferMs));
		if (result.status != UsbStatus::Ok || result.transferred < 1)
			return pending && result.status == UsbStatus::Timeout && deadline.Passed()
			        ? Checked::StillPending
			        : Checked::Failed;
		if (reply[0] == kStatusSuccess)
			return Checked::Success;
		if (reply[0] != kStatusPending)
			return Checked::Failed;
		pending = true;
		if (whilePending == WhilePending::DrainBulkIn && result.transferred > 1 &&
		    (reply[1] & kBulkInFifoNotEmpty) != 0)
			pipes_.Drain(deadline, DrainUntil::Quiet);
		else
			pipes_.Clock().SleepMs(deadline.Wait(pipes_.Timeouts().pollDelayMs));
	}
	return pending ? Checked::StillPending : Checked::Failed;
}
