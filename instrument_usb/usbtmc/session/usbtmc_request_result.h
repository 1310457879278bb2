// What came back from a class request (or the TRIGGER message) that a bench
// tool sent, for the tool to say: `step` names the request or transfer that
// failed.
#pragma once

#include "usb_transport.h"
#include "usbtmc_protocol.h"

#include <cstdint>

struct UsbtmcRequestResult {
	bool ok = false;
	const char *step = "";
	UsbStatus transfer = UsbStatus::Ok;  // how that transfer ended
	bool answered = false;  // it answered a USBTMC_status: `status`
	std::uint8_t status = 0;
	bool pending = false;  // the device still said it was working on it when time ran out

	// The transfer of `step` did not complete.
	static UsbtmcRequestResult Failed(const char *step, UsbStatus transfer)
	{
		UsbtmcRequestResult result;
		result.step = step;
		result.transfer = transfer;
		return result;
	}
	// `step` still answered PENDING when time ran out: for the user, no
	// answer in time.
	static UsbtmcRequestResult StillPending(const char *step)
	{
		UsbtmcRequestResult result = Failed(step, UsbStatus::Timeout);
		result.pending = true;
		return result;
	}
	// `step` completed, with no status to answer (a Bulk-OUT message).
	static UsbtmcRequestResult Done(const char *step)
	{
		UsbtmcRequestResult result;
		result.ok = true;
		result.step = step;
		return result;
	}
	// `step` answered `status`: done when that is SUCCESS.
	static UsbtmcRequestResult Answered(const char *step, std::uint8_t status)
	{
		UsbtmcRequestResult result;
		result.ok = status == usbtmc::kStatusSuccess;
		result.step = step;
		result.answered = true;
		result.status = status;
		return result;
	}
};
