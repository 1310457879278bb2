// instrument-control: one USBTMC or USB488 request to the instrument that
// INSTRUMENT_USB_DEVICE chooses, through the console's own library code (its
// choice of device, timeouts and time budget), and one line about it.
//
//   $ instrument-control status
//   0x50: MAV, RQS
//
// Before any request but `capabilities` it reads the capabilities, and
// where they say the instrument lacks the request it sends nothing. It
// sends nothing else: no clear on opening. Exit status: 0 done; 1 the
// instrument failed the request or lacks it, or none is there; 2 a usage
// error, or standard output cannot be written (the answer is lost).
#include "device_choice.h"
#include "failure_reasons.h"
#include "flushed_output.h"
#include "library_settings.h"
#include "opened_instrument.h"
#include "shown_text.h"
#include "usbtmc_protocol.h"
#include "usbtmc_session.h"

#include <libusb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutput = 2;  // standard output cannot be written
constexpr char kProgram[] = "instrument-control";

constexpr char kUsageHead[] = "usage: instrument-control REQUEST [MS]\n"
                              "Sends one request to the USBTMC instrument that INSTRUMENT_USB_DEVICE chooses\n"
                              "(see instrument-list) and prints one line about it:\n";
constexpr char kUsageTail[] = "Exit status: 0 done, 1 the instrument failed or lacks the request, 2 a usage\n"
                              "error or no standard output. See instrument-control(1).\n";

// The IEEE 488.2 status byte's bits, by name where they have one.
std::string StatusByteText(std::uint8_t value)
{
	char hex[8];
	std::snprintf(hex, sizeof hex, "0x%02X", value);
	std::string text = std::string(hex) + ":";
	if (value == 0)
		return text + " none";
	const char *names[8] = {nullptr, nullptr, nullptr, nullptr, "MAV", "ESB", "RQS", nullptr};
	const char *separator = " ";
	for (int bit = 0; bit < 8; ++bit) {
		if ((value & (1 << bit)) == 0)
			continue;
		text += separator;
		text += names[bit] != nullptr ? names[bit] : "bit " + std::to_string(bit);
		separator = ", ";
	}
	return text;
}

std::string Version(std::uint16_t bcd)
{
	char text[8];
	std::snprintf(text, sizeof text, "%x.%02x", bcd >> 8, bcd & 0xFF);
	return text;
}

std::string CapabilitiesText(const usbtmc::Capabilities &c)
{
	std::string text = "USBTMC " + Version(c.usbtmcVersion);
	if (c.usb488)
		text += ", USB488 " + Version(c.usb488Version);
	std::string list;
	const auto add = [&list](bool has, const char *name) {
		if (has)
			list += (list.empty() ? "" : ", ") + std::string(name);
	};
	add(c.indicatorPulse, "indicator pulse");
	add(c.talkOnly, "talk-only");
	add(c.listenOnly, "listen-only");
	add(c.termChar, "TermChar");
	add(c.usb4882, "USB488.2");
	add(c.renGtlLlo, "REN/GTL/LLO");
	add(c.trigger, "trigger");
	add(c.scpi, "SCPI");
	add(c.sr1, "SR1");
	add(c.rl1, "RL1");
	add(c.dt1, "DT1");
	return text + ": " + (list.empty() ? "nothing optional" : list);
}

// How a transfer's outcome is told to the user.
const char *PhraseOf(UsbStatus status)
{
	switch (status) {
	case UsbStatus::Ok:
		return "done";
	case UsbStatus::Timeout:
		return "no answer in time";
	case UsbStatus::Stall:
		return "stalled (the instrument refused it)";
	case UsbStatus::NoDevice:
		return "the instrument went away";
	case UsbStatus::Overflow:
		return "more than asked for";
	case UsbStatus::Error:
		break;
	}
	return "failed";
}

int Report(const char *request, const UsbtmcSession::RequestResult &result)
{
	if (result.answered) {
		std::fprintf(stderr, "instrument-control: %s: %s answered %s (0x%02X)\n", request, result.step,
		             usbtmc::StatusName(result.status), result.status);
	} else {
		std::fprintf(stderr, "instrument-control: %s: %s: %s\n", request, result.step,
		             PhraseOf(result.transfer));
	}
	return kExitFailed;
}

int Lacks(const char *request, const char *what)
{
	std::fprintf(stderr, "instrument-control: %s: the instrument lacks %s; nothing sent\n", request, what);
	return kExitFailed;
}

// What a request is sent with: the instrument's capabilities and
// interface, and the time to wait given on the command line.
struct Context {
	usbtmc::Capabilities capabilities;
	bool interruptIn = false;  // the interface has an interrupt-IN endpoint
	unsigned waitMs = 0;
};

// What a request needs of the instrument; null when it has it.
using Needs = const char *(*)(const Context &);

const char *NeedsNothing(const Context &)
{
	return nullptr;
}

const char *NeedsUsb488(const Context &c)
{
	return c.capabilities.usb488 ? nullptr : "READ_STATUS_BYTE (its interface is not USB488)";
}

const char *NeedsInterruptIn(const Context &c)
{
	return c.capabilities.usb488 && c.interruptIn
	        ? nullptr
	        : "the interrupt-IN endpoint that service requests come on (its interface says so)";
}

const char *NeedsRenGtlLlo(const Context &c)
{
	return c.capabilities.usb488 && c.capabilities.renGtlLlo
	        ? nullptr
	        : "REN_CONTROL, GO_TO_LOCAL and LOCAL_LOCKOUT (its capabilities say so)";
}

const char *NeedsTrigger(const Context &c)
{
	return c.capabilities.usb488 && c.capabilities.trigger ? nullptr : "TRIGGER (its capabilities say so)";
}

const char *NeedsPulse(const Context &c)
{
	return c.capabilities.indicatorPulse ? nullptr : "INDICATOR_PULSE (its capabilities say so)";
}

// How a request is sent: its result, and the line it prints on success
// (empty: "NAME: done").
using Send = UsbtmcSession::RequestResult (*)(UsbtmcSession &, const Context &, std::string &);

UsbtmcSession::RequestResult SendNothing(UsbtmcSession &, const Context &context, std::string &line)
{
	line = CapabilitiesText(context.capabilities);  // GET_CAPABILITIES is asked before every request
	return UsbtmcSession::RequestResult::Done("GET_CAPABILITIES");
}

// The status byte; a service request the instrument had made, read on the
// way, is said beside it.
UsbtmcSession::RequestResult SendStatus(UsbtmcSession &session, const Context &, std::string &line)
{
	std::uint8_t statusByte = 0;
	const UsbtmcSession::RequestResult result = session.ReadStatusByte(statusByte);
	if (!result.ok)
		return result;
	line = StatusByteText(statusByte);
	if (const std::optional<std::uint8_t> requested = session.ServiceRequested()) {
		char note[64];
		std::snprintf(note, sizeof note, " (the instrument had requested service: 0x%02X)", *requested);
		line += note;
	}
	return result;
}

UsbtmcSession::RequestResult SendWaitSrq(UsbtmcSession &session, const Context &context, std::string &line)
{
	std::uint8_t statusByte = 0;
	const UsbtmcSession::RequestResult result = session.WaitForServiceRequest(context.waitMs, statusByte);
	if (result.ok)
		line = StatusByteText(statusByte);
	return result;
}

UsbtmcSession::RequestResult SendClear(UsbtmcSession &session, const Context &, std::string &)
{
	return session.Clear();
}

UsbtmcSession::RequestResult SendTrigger(UsbtmcSession &session, const Context &, std::string &)
{
	return session.Trigger();
}

template <std::uint8_t request, std::uint16_t value>
UsbtmcSession::RequestResult SendStatusRequest(UsbtmcSession &session, const Context &, std::string &)
{
	return session.StatusRequest(request, value);
}

// The requests: name, help, what they need, how they are sent. Usage,
// lookup and refusal all walk this table.
struct Request {
	const char *name;
	const char *help;
	Needs needs;
	Send send;
};
constexpr Request kRequests[] = {
        {"capabilities", "what the instrument says it can do (GET_CAPABILITIES)", NeedsNothing, SendNothing},
        {"status", "its status byte, by serial poll (READ_STATUS_BYTE)", NeedsUsb488, SendStatus},
        {"wait-srq", "waits up to MS (default: the timeout) for a service request (SRQ)", NeedsInterruptIn,
         SendWaitSrq},
        {"clear", "the device clear: input and output emptied (INITIATE_CLEAR)", NeedsNothing, SendClear},
        {"local", "its front panel back to the user (GO_TO_LOCAL)", NeedsRenGtlLlo,
         SendStatusRequest<usbtmc::kGoToLocal, 0>},
        {"remote", "remote enable asserted (REN_CONTROL)", NeedsRenGtlLlo, SendStatusRequest<usbtmc::kRenControl, 1>},
        {"lockout", "the front panel's local key locked (LOCAL_LOCKOUT)", NeedsRenGtlLlo,
         SendStatusRequest<usbtmc::kLocalLockout, 0>},
        {"trigger", "a group execute trigger (TRIGGER)", NeedsTrigger, SendTrigger},
        {"pulse", "its indicator flashes, to find it on the bench (INDICATOR_PULSE)", NeedsPulse,
         SendStatusRequest<usbtmc::kIndicatorPulse, 0>},
};

// wait-srq's MS: a day at most.
constexpr unsigned kLongestWaitMs = 86400000;

bool WaitFrom(const char *text, unsigned &ms)
{
	if (*text < '0' || *text > '9')
		return false;
	char *end = nullptr;
	errno = 0;
	const unsigned long long value = std::strtoull(text, &end, 10);
	if (errno != 0 || *end != '\0' || value < 1 || value > kLongestWaitMs)
		return false;
	ms = static_cast<unsigned>(value);
	return true;
}

std::string Usage()
{
	std::string usage = kUsageHead;
	for (const Request &request : kRequests) {
		char line[160];
		std::snprintf(line, sizeof line, "  %-12s  %s\n", request.name, request.help);
		usage += line;
	}
	return usage + kUsageTail;
}

const Request *Find(const std::string &name)
{
	for (const Request &request : kRequests)
		if (name == request.name)
			return &request;
	return nullptr;
}

// The capabilities could not be read: GET_CAPABILITIES failed, or answered
// a status other than SUCCESS (a firmware that answers every class request
// with zeros says 0x00). Only the clear, which every USBTMC device must
// take, is sent without them; the optional requests are refused.
int CapabilitiesUnknown(const char *request, const UsbtmcSession::RequestResult &asked)
{
	char why[96];
	if (asked.answered)
		std::snprintf(why, sizeof why, "GET_CAPABILITIES answered %s (0x%02X)",
		              usbtmc::StatusName(asked.status), asked.status);
	else
		std::snprintf(why, sizeof why, "GET_CAPABILITIES: %s", PhraseOf(asked.transfer));
	std::fprintf(stderr,
	             "instrument-control: %s: the instrument's capabilities are unknown (%s): only clear, which "
	             "every USBTMC instrument takes, is sent without them; nothing sent\n",
	             request, why);
	return kExitFailed;
}

int Run(const Request &request, Context &context, UsbtmcSession &session)
{
	const UsbtmcSession::RequestResult asked = session.GetCapabilities(context.capabilities);
	const bool clear = std::strcmp(request.name, "clear") == 0;
	if (!asked.ok && (std::strcmp(request.name, "capabilities") == 0 || asked.transfer == UsbStatus::NoDevice))
		return Report(request.name, asked);
	if (!asked.ok && !clear)
		return CapabilitiesUnknown(request.name, asked);
	context.interruptIn = session.HasInterruptIn();
	if (const char *missing = request.needs(context))
		return Lacks(request.name, missing);
	std::string line;
	const UsbtmcSession::RequestResult result = request.send(session, context, line);
	if (!result.ok)
		return Report(request.name, result);
	std::puts(line.empty() ? (std::string(request.name) + ": done").c_str() : line.c_str());
	return kExitDone;
}

// Why no instrument could be opened: none attached, none that the settings
// name (named back with what is attached), or why the one they name cannot
// be opened.
std::string NoInstrument(libusb_context *context, const LibrarySettings &settings, int error)
{
	if (error != LIBUSB_ERROR_NOT_FOUND)
		return OpenProblem(error);
	const UsbtmcDeviceList list(context);
	if (settings.device.kind == DeviceFilter::Kind::Any || list.Devices().empty())
		return "no devices";
	return MatchesNone(settings.deviceText, NamesLike(list, settings.device));
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
		std::fputs(Usage().c_str(), stdout);
		return Flushed(kProgram, kExitDone, kExitOutput);
	}
	const Request *request = argc >= 2 ? Find(argv[1]) : nullptr;
	const bool waits = request != nullptr && std::strcmp(request->name, "wait-srq") == 0;
	if (request == nullptr || argc > (waits ? 3 : 2)) {
		std::fprintf(stderr, "instrument-control: %s\n%s",
		             argc < 2 ? "which request?"
		                     : request != nullptr
		                     ? "one request at a time"
		                     : (std::string("unknown request ") + ShownText(argv[1])).c_str(),
		             Usage().c_str());
		return kExitUsage;
	}
	const LibrarySettings settings = SettingsFromEnvironment();
	Context given;
	given.waitMs = settings.transferTimeoutMs;
	if (argc == 3 && !WaitFrom(argv[2], given.waitMs)) {
		std::fprintf(
		        stderr,
		        "instrument-control: wait-srq: %s is no time: MS is a whole number of milliseconds, 1 to %u\n",
		        ShownText(argv[2]).c_str(), kLongestWaitMs);
		return kExitUsage;
	}

	libusb_context *context = nullptr;
	if (libusb_init(&context) != LIBUSB_SUCCESS) {
		std::fputs("instrument-control: no devices (no USB access here)\n", stderr);
		return kExitFailed;
	}
	int status = kExitFailed;
	SteadyClock clock;
	int error = LIBUSB_SUCCESS;
	if (std::unique_ptr<OpenedInstrument> instrument = OpenedInstrument::Open(context, settings, clock, &error))
		status = Run(*request, given, instrument->Session());
	else
		std::fprintf(stderr, "instrument-control: %s\n", NoInstrument(context, settings, error).c_str());
	libusb_exit(context);
	return Flushed(kProgram, status, kExitOutput);
}
