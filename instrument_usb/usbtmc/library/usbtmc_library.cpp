// The instrument library over USBTMC and libusb-1.0: any USB Test &
// Measurement Class instrument is device 0 once attached.
//
//   GetDeviceNum         USBTMC devices attached that INSTRUMENT_USB_DEVICE
//                        names (0 if libusb cannot start)
//   Vendor_Request_Read  a vendor control-IN request (bmRequestType 0xC0) of
//                        at most 4,096 bytes (a longer one fails, unsent)
//   WriteUSB type 1      DEV_DEP_MSG_OUT with the bytes; type 2 a
//                        REQUEST_DEV_DEP_MSG_IN for up to 524,288 bytes
//   ReadUSB              the reply to that request
//
// The device is opened on first use and kept open. From then on the library
// serves that instrument and no other (OpenedInstrument::Identity): when it
// vanishes, or has been switched off and on between two calls, it is closed,
// and each call looks for it again, failing at once while it is away,
// whatever else is attached. When the library is unloaded
// the interface is released, so that a kernel driver detached for it is
// attached again; nothing is sent to the instrument. Which device and how
// long to wait come from the environment (library_settings.h).
//
// Beside a call that fails, the library says why on standard error, once a
// spell (reason_lines.h): the caller's own message says only that it failed.
#include "device_choice.h"
#include "failure_reasons.h"
#include "library_settings.h"
#include "opened_instrument.h"
#include "reason_lines.h"
#include "usbtmc_session.h"

#include <InstrumentUsb.h>

#include <libusb.h>

#include <cstdio>
#include <memory>
#include <optional>

static_assert(UsbtmcSession::kMaxReply == INSTRUMENT_USB_MAX_REPLY, "a reply fills the caller's buffer, no more");

namespace {

constexpr int kDevice = 0;  // the only device the library serves

struct Library {
	LibrarySettings settings = SettingsFromEnvironment();
	bool started = false;
	libusb_context *context = nullptr;
	SteadyClock clock;
	std::unique_ptr<OpenedInstrument> instrument;
	// The instrument once opened: the only one it serves from then on.
	std::optional<DeviceFilter> bound;
	bool away = false;  // it went away, and has not been opened since
	// Its handle reached no device though no call had failed: it was
	// switched off and on between two calls, and is said to be back.
	bool cycled = false;
	ReasonLines reasons{settings.reasons ? stderr : nullptr};
};

Library &State()
{
	static Library library;
	return library;
}

libusb_context *Context()
{
	Library &library = State();
	if (!library.started) {
		library.started = true;
		// A setting it cannot use is said once, before anything else: the
		// caller would otherwise run on the default without a word.
		for (const UnusedSetting &unused : library.settings.unused)
			library.reasons.Event(UnusedSettingReason(unused));
		// Without usbfs (a container, say) libusb cannot start: no devices.
		if (libusb_init(&library.context) != LIBUSB_SUCCESS)
			library.context = nullptr;
	}
	return library.context;
}

// Gives up the handle of an instrument found to have been away since the
// last call, though no call failed meanwhile.
void GiveUpHandle()
{
	Library &library = State();
	library.instrument.reset();
	library.cycled = true;
}

// Whether a call begins what the caller does next (a command, which a
// query's request and read follow; the vendor read): only then is the
// instrument looked for in the system's device list.
enum class Begins { Exchange, Nothing };

UsbtmcSession *Session(int device, Begins begins = Begins::Nothing)
{
	Library &library = State();
	if (device != kDevice || Context() == nullptr)
		return nullptr;
	// A handle to an instrument that has been away is stale: it is given up
	// before the first transfer of what the caller does next, so that it
	// reaches the instrument back again.
	if (library.instrument && begins == Begins::Exchange && !library.instrument->StillAttached(library.context))
		GiveUpHandle();
	if (!library.instrument) {
		int error = LIBUSB_SUCCESS;
		library.instrument =
		        OpenedInstrument::Open(library.context, library.settings,
		                               library.bound.value_or(library.settings.device), library.clock, &error);
		if (!library.instrument) {
			if (library.bound && error == LIBUSB_ERROR_NOT_FOUND) {
				library.away = true;
				library.reasons.Failed(kGoneReason);
			} else if (library.bound && error == kErrorTwins) {
				library.away = true;
				library.reasons.Failed(TwinsProblem(*library.bound));
			} else if (error != LIBUSB_ERROR_NOT_FOUND) {
				library.reasons.Failed(OpenProblem(error));
			}
			return nullptr;
		}
		if (!library.bound)
			library.bound = library.instrument->Identity();
		if (library.away || library.cycled) {
			library.reasons.InStep();
			library.reasons.Event(library.away ? kBackReason : kCycledReason);
			library.away = library.cycled = false;
		}
	}
	return &library.instrument->Session();
}

// Whether a call that begins an exchange failed on a handle that reaches
// no device, with nothing sent: the instrument went away since the last
// call, and may be back. Where libusb has no hotplug to tell (Windows),
// that is how the first line after an instrument's return finds out: the
// handle is given up, and the call tried once more on the instrument
// looked for again (failing at once, said, while it is away).
bool GoneBeforeSending(const UsbtmcSession &session)
{
	const SessionFailure &failure = session.LastFailure();
	return failure.cause == SessionFailure::Cause::Gone && failure.nothingMoved;
}

// Runs `call`, which begins an exchange, on the session; where it failed
// before sending anything to an instrument gone since the last call, once
// more on the instrument looked for again. None when it is not found.
template <typename Call> std::optional<int> TriedOnceMoreIfGone(UsbtmcSession &session, Call call)
{
	const int result = call(session);
	if (result != 0 || !GoneBeforeSending(session))
		return result;
	GiveUpHandle();
	UsbtmcSession *again = Session(kDevice);
	if (again == nullptr)
		return std::nullopt;
	return call(*again);
}

// Returns `result` (0: the call failed), after saying why a call failed, and
// closing a device that went away during the call, to be found anew by the
// next. `answered`: the call was an answer from the instrument.
// `vendorRequest`: the call was that vendor read (-1: a message).
int Finish(int result, bool answered, unsigned timeoutMs, int vendorRequest = -1)
{
	Library &library = State();
	UsbtmcSession &session = library.instrument->Session();
	const SessionFailure &failure = session.LastFailure();
	if (result == 0)
		library.reasons.Failed(vendorRequest >= 0 ? VendorReadReason(failure, timeoutMs, vendorRequest)
		                                          : FailureReason(failure, timeoutMs));
	else if (answered)
		library.reasons.InStep();
	if (failure.reset)
		library.reasons.Event(kResetReason);
	while (const std::optional<SessionNotice> notice = session.TakeNotice())
		library.reasons.Event(NoticeText(*notice));
	if (session.DeviceGone()) {
		library.instrument.reset();
		library.away = true;
	}
	return result;
}

int Finish(int result, bool answered = false)
{
	return Finish(result, answered, State().settings.transferTimeoutMs);
}

}  // namespace

extern "C" {

int GetDeviceNum(void)
{
	libusb_context *context = Context();
	if (context == nullptr)
		return 0;
	Library &library = State();
	const LibrarySettings &settings = library.settings;
	const UsbtmcDeviceList list(context);
	// The instrument the library holds is counted as it is, never opened
	// again.
	const OpenedInstrument *held = library.instrument.get();
	const int count = CountMatching(list, settings.device, held != nullptr ? held->Device() : nullptr,
	                                held != nullptr ? &held->Identification() : nullptr);
	if (count == 0 && settings.device.kind != DeviceFilter::Kind::Any && !list.Devices().empty())
		library.reasons.Failed(MatchesNone(settings.deviceText, NamesLike(list, settings.device)));
	return count;
}

int Vendor_Request_Read(int device, int request, int value, int index, int length, unsigned char *data)
{
	UsbtmcSession *session = Session(device, Begins::Exchange);
	if (session == nullptr)
		return 0;
	const std::optional<int> read = TriedOnceMoreIfGone(
	        *session, [&](UsbtmcSession &s) { return s.VendorRead(request, value, index, length, data); });
	if (!read)
		return 0;
	return Finish(*read > 0 ? 1 : 0, true,
	              UsbtmcTimeouts::ForTransferTimeout(State().settings.transferTimeoutMs).vendorMs, request);
}

int WriteUSB(int device, int messageType, int /*tag*/, int length, const unsigned char *data)
{
	// The caller's tag numbers the caller's messages; USBTMC's bTag is the
	// session's own.
	UsbtmcSession *session =
	        Session(device, messageType == INSTRUMENT_USB_MSG_COMMAND ? Begins::Exchange : Begins::Nothing);
	if (session == nullptr)
		return 0;
	switch (messageType) {
	case INSTRUMENT_USB_MSG_COMMAND: {
		const std::optional<int> written = TriedOnceMoreIfGone(
		        *session, [&](UsbtmcSession &s) { return s.WriteMessage(data, length) ? 1 : 0; });
		return written ? Finish(*written) : 0;
	}
	case INSTRUMENT_USB_MSG_REPLY_REQUEST:
		return Finish(session->RequestMessage() ? 1 : 0);
	default:
		return 0;
	}
}

int ReadUSB(int device, int *length, unsigned char *data)
{
	UsbtmcSession *session = Session(device);
	if (session == nullptr || length == nullptr)
		return 0;
	return Finish(session->ReadMessage(data, *length) ? 1 : 0, true);
}

}  // extern "C"
