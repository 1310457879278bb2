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
#include "flushed_output.h"
#include "library_settings.h"
#include "opened_instrument.h"
#include "usbtmc_protocol.h"
#include "usbtmc_session.h"

#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutput = 2;  // standard output cannot be written
constexpr char kProgram[] = "instrument-control";

constexpr char kUsageHead[] = "usage: instrument-control REQUEST\n"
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

int Report(const char *request, const UsbtmcSession::RequestResult &result)
{
	if (result.answered) {
		std::fprintf(stderr, "instrument-control: %s: %s answered %s (0x%02X)\n", request, result.step,
		             usbtmc::StatusName(result.status), result.status);
	} else {
		std::fprintf(stderr, "instrument-control: %s: %s: %s\n", request, result.step,
		             NamesOf(result.transfer).phrase);
	}
	return kExitFailed;
}

int Lacks(const char *request, const char *what)
{
	std::fprintf(stderr, "instrument-control: %s: the instrument lacks %s; nothing sent\n", request, what);
	return kExitFailed;
}

// What a request needs of the capabilities; null when they have it.
using Needs = const char *(*)(const usbtmc::Capabilities &);

const char *NeedsNothing(const usbtmc::Capabilities &)
{
	return nullptr;
}

const char *NeedsUsb488(const usbtmc::Capabilities &c)
{
	return c.usb488 ? nullptr : "READ_STATUS_BYTE (its interface is not USB488)";
}

const char *NeedsRenGtlLlo(const usbtmc::Capabilities &c)
{
	return c.usb488 && c.renGtlLlo ? nullptr
	                               : "REN_CONTROL, GO_TO_LOCAL and LOCAL_LOCKOUT (its capabilities say so)";
}

const char *NeedsTrigger(const usbtmc::Capabilities &c)
{
	return c.usb488 && c.trigger ? nullptr : "TRIGGER (its capabilities say so)";
}

const char *NeedsPulse(const usbtmc::Capabilities &c)
{
	return c.indicatorPulse ? nullptr : "INDICATOR_PULSE (its capabilities say so)";
}

// How a request is sent: its result, and the line it prints on success
// (empty: "NAME: done").
using Send = UsbtmcSession::RequestResult (*)(UsbtmcSession &, const usbtmc::Capabilities &, std::string &);

UsbtmcSession::RequestResult SendNothing(UsbtmcSession &, const usbtmc::Capabilities &capabilities, std::string &line)
{
	line = CapabilitiesText(capabilities);  // GET_CAPABILITIES is asked before every request
	return UsbtmcSession::RequestResult::Done("GET_CAPABILITIES");
}

UsbtmcSession::RequestResult SendStatus(UsbtmcSession &session, const usbtmc::Capabilities &, std::string &line)
{
	std::uint8_t statusByte = 0;
	const UsbtmcSession::RequestResult result = session.ReadStatusByte(statusByte);
	if (result.ok)
		line = StatusByteText(statusByte);
	return result;
}

UsbtmcSession::RequestResult SendClear(UsbtmcSession &session, const usbtmc::Capabilities &, std::string &)
{
	return session.Clear();
}

UsbtmcSession::RequestResult SendTrigger(UsbtmcSession &session, const usbtmc::Capabilities &, std::string &)
{
	return session.Trigger();
}

template <std::uint8_t request, std::uint16_t value>
UsbtmcSession::RequestResult SendStatusRequest(UsbtmcSession &session, const usbtmc::Capabilities &, std::string &)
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

int Run(const Request &request, UsbtmcSession &session)
{
	usbtmc::Capabilities capabilities;
	const UsbtmcSession::RequestResult asked = session.GetCapabilities(capabilities);
	if (!asked.ok)
		return Report(request.name, asked);
	if (const char *missing = request.needs(capabilities))
		return Lacks(request.name, missing);
	std::string line;
	const UsbtmcSession::RequestResult result = request.send(session, capabilities, line);
	if (!result.ok)
		return Report(request.name, result);
	std::puts(line.empty() ? (std::string(request.name) + ": done").c_str() : line.c_str());
	return kExitDone;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
		std::fputs(Usage().c_str(), stdout);
		return Flushed(kProgram, kExitDone, kExitOutput);
	}
	const Request *request = argc == 2 ? Find(argv[1]) : nullptr;
	if (request == nullptr) {
		std::fprintf(stderr, "instrument-control: %s\n%s",
		             argc < 2           ? "which request?"
		                     : argc > 2 ? "one request at a time"
		                                : (std::string("unknown request ") + argv[1]).c_str(),
		             Usage().c_str());
		return kExitUsage;
	}
	const LibrarySettings settings = SettingsFromEnvironment();

	libusb_context *context = nullptr;
	if (libusb_init(&context) != LIBUSB_SUCCESS) {
		std::fputs("instrument-control: no devices (no USB access here)\n", stderr);
		return kExitFailed;
	}
	int status = kExitFailed;
	SteadyClock clock;
	int error = LIBUSB_SUCCESS;
	if (std::unique_ptr<OpenedInstrument> instrument = OpenedInstrument::Open(context, settings, clock, &error))
		status = Run(*request, instrument->Session());
	else
		std::fprintf(stderr, "instrument-control: %s\n",
		             error == LIBUSB_ERROR_NOT_FOUND        ? "no devices"
		                     : error == LIBUSB_ERROR_BUSY   ? "in use by another program"
		                     : error == LIBUSB_ERROR_ACCESS ? "permission denied: see instrument-list"
		                     : error == LIBUSB_ERROR_NOT_SUPPORTED
		                     ? "it has no driver that libusb can use (on Windows, WinUSB): see instrument-list"
		                     : libusb_strerror(static_cast<libusb_error>(error)));
	libusb_exit(context);
	return Flushed(kProgram, status, kExitOutput);
}
