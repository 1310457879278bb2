/*
 * Turns the failure codes and records of opening, transfers and settings into the sentences a user
 * reads. No function here keeps state or prints: each builds its text from its arguments alone,
 * and the caller decides where it goes. VendorReadReason words a refusal itself and leaves the
 * other causes to FailureReason. Values that come from a device or the environment pass through
 * ShownText before they are joined in.
 */
#include "failure_reasons.h"

#include "shown_text.h"
#include "usbtmc_devices.h"
#include "usbtmc_session.h"

#include <libusb.h>

std::string OpenProblem(int libusbError)
{
	// kErrorOtherConfiguration shares the int with libusb's own codes, so the parameter is a plain
	// int and is cast back only for libusb_strerror.
	switch (libusbError) {
#ifdef _WIN32
	// libusb opens an instrument through the WinUSB driver only: with its
	// maker's driver (another VISA's), or none, it says NOT_SUPPORTED.
	case LIBUSB_ERROR_NOT_SUPPORTED:
		return "no WinUSB driver bound to it (its maker's driver, or none): bind WinUSB to its USBTMC "
		       "interface "
		       "(README: Instruments on Windows)";
	case LIBUSB_ERROR_ACCESS:
		return "access denied: another program has it open";
	case kErrorOtherConfiguration:
		return "its USBTMC interface is in a configuration Windows did not make active, and libusb cannot "
		       "change configuration on Windows (the instrument's own USB setting may)";
#else
	case LIBUSB_ERROR_ACCESS:
		return "permission denied: the udev rule lets in the person at the seat and the plugdev group: install "
		       "it, or join plugdev and log in again";
#endif
	case LIBUSB_ERROR_BUSY:
		return "in use by another program";
	case LIBUSB_ERROR_NO_DEVICE:
		return "unplugged while opening";
	default:
		return std::string("cannot be opened: ") + libusb_strerror(static_cast<libusb_error>(libusbError));
	}
}

std::string FailureReason(const SessionFailure &failure, unsigned timeoutMs)
{
	using Cause = SessionFailure::Cause;
	const std::string within = " within " + std::to_string(timeoutMs) + " ms";
	switch (failure.cause) {
	case Cause::None:
		// ReasonLines::Failed ignores an empty reason, so a failure without a cause prints
		// nothing.
		return {};
	case Cause::Timeout:
		// The order of these tests decides the wording: a failed write is told first, then a
		// skipped reply, which is named whatever `heard` says.
		if (!failure.reading)
			return "timeout: the instrument took no message" + within;
		if (failure.skippedOther)
			return "timeout: no reply to this query" + within +
			        "; the instrument sent a reply to another request (another bTag), skipped";
		return failure.heard ? "timeout: no whole reply" + within + " (the instrument sent something)"
		                     : "timeout: no reply" + within + ", and nothing at all heard from the instrument";
	case Cause::Refused:
		return "the instrument refused it (stall)";
	case Cause::OutOfStep:
		return "out of step: the instrument sent what answers no request";
	case Cause::Gone:
		return kGoneReason;
	case Cause::TooLong:
		return "a vendor request reads at most " + std::to_string(UsbtmcSession::kLongestVendorRead) +
		        " bytes, what a USB control transfer takes here; not sent";
	// Leaves the switch for the shared return below, which also catches a value that is no
	// enumerator. Without a default label the compiler can warn when a new Cause has no case.
	case Cause::Failed:
		break;
	}
	return "the USB transfer failed";
}

const char *NoticeText(SessionNotice notice)
{
	switch (notice) {
	case SessionNotice::CommandTag:
		return "the instrument answers with its command's bTag, not its request's: taken as the answer";
	case SessionNotice::NoHeader:
		return "the instrument sends no USBTMC header: its replies are shown as they came";
	case SessionNotice::Lagging:
		return "the instrument kept a request through its abort and answered one request behind: "
		       "brought back in step";
	}
	// An empty string, not null: the library passes the result to ReasonLines::Event, which builds
	// a std::string from it.
	return "";
}

std::string VendorReadReason(const SessionFailure &failure, unsigned timeoutMs, int request)
{
	// Finish passes the vendor timeout here, not the transfer timeout, so the milliseconds in a
	// timeout text are those the vendor read ran under.
	if (failure.cause != SessionFailure::Cause::Refused)
		return FailureReason(failure, timeoutMs);
	// A standard USBTMC instrument has no vendor requests: every session on
	// one begins with this.
	return "the instrument refused vendor request " + std::to_string(request) +
	        " (stall): instruments without it give zero status bytes";
}

std::string UnusedSettingReason(const UnusedSetting &unused)
{
	return unused.variable + "=" + ShownText(unused.value) + " is not used: " + unused.reason;
}

std::string TwinsProblem(const DeviceFilter &binding)
{
	// The same binding gives the same text, so ReasonLines::Failed writes it once while call after
	// call meets the twins.
	return "the instrument cannot be told from its twin: more than one attached instrument is " +
	        VidPidText(binding.vendor, binding.product) + " with serial number " + ShownText(binding.serial) +
	        "; choose it by port (instrument-list shows where each is plugged) and restart the console";
}

std::string MatchesNone(const std::string &value, const std::vector<std::string> &attached)
{
	std::string text = std::string(kDeviceVariable) + "=" + ShownText(value) + " matches none of: ";
	// The separator goes before each name but the first: SIM0001 and SIM0002 give "SIM0001,
	// SIM0002". An empty list would end the text at the colon.
	for (std::size_t i = 0; i < attached.size(); ++i)
		text += (i == 0 ? "" : ", ") + ShownText(attached[i]);
	return text;
}
