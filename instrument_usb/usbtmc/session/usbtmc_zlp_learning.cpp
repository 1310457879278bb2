#include "usbtmc_zlp_learning.h"

std::size_t ZlpLearning::Room() const
{
	// A read given room for a ZLP that does not come times out with the
	// transfer's bytes in it: only where a timed-out read keeps them.
	return habit_ == Habit::Sent && pipes_.CancelledReadsKeepTheirBytes() ? pipes_.Packet() : 0;
}

bool ZlpLearning::Missed(const UsbResult &result, std::size_t room) const
{
	return room > 0 && result.status == UsbStatus::Timeout && result.transferred > 0 &&
	        result.transferred % pipes_.Packet() == 0;
}

void ZlpLearning::Forget()
{
	habit_ = Habit::NotSent;
}

void ZlpLearning::Relearn()
{
	habit_ = Habit::Unknown;
}

// A device that sends none costs one short wait, the first time; a ZLP it
// sends after all is skipped before the next header.
void ZlpLearning::TakeAfterTransfer(const Deadline &deadline)
{
	if (!transferEndOpen_ || habit_ == Habit::NotSent)
		return;
	const UsbResult result = pipes_.Receive(
	        pipes_.Packet(), Deadline(deadline, UsbtmcTimeouts::kDrainQuietMs).Wait(UsbtmcTimeouts::kDrainQuietMs));
	if (result.status == UsbStatus::Timeout && result.transferred == 0) {
		habit_ = Habit::NotSent;
		return;
	}
	if (result.status != UsbStatus::Ok)
		return;
	transferEndOpen_ = false;
	if (result.transferred == 0)
		habit_ = Habit::Sent;
	else if (!pipes_.EndsTransfer(result))  // a surplus of whole packets
		pipes_.Drain(Deadline(deadline, pipes_.Timeouts().transferMs), DrainUntil::ShortPacket);
}
