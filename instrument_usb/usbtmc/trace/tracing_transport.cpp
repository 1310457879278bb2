/*
 * Passes each transfer to the inner transport and afterwards writes a line about it to the trace
 * file, returning the inner result unchanged. The constructor writes the two lines that describe
 * the device and the destructor the closing one, so the object's lifetime is one session of the
 * trace. The transfer methods build the event's first words and leave time, length, outcome,
 * header and bytes to Line. ReadTrace parses this text, so the wording, the order of the fields
 * and the outcome words are a contract with trace_reader.cpp. The inner transport is held by
 * reference and must outlive this one.
 */
#include "tracing_transport.h"

#include "trace_reader.h"
#include "usbtmc_protocol.h"

#include <algorithm>
#include <cstdio>

using namespace usbtmc;

namespace {

std::string Hex8(unsigned value)
{
	// The mask keeps the text at four characters and its terminator, within the buffer.
	char text[8];
	std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
	return text;
}

const char *MessageName(std::uint8_t msgId, bool in)
{
	switch (msgId) {
	case kDevDepMsgOut:
		return "DEV_DEP_MSG_OUT";
	case kRequestDevDepMsgIn:
		// Request and reply share one message number, so the direction decides the name.
		return in ? "DEV_DEP_MSG_IN" : "REQUEST_DEV_DEP_MSG_IN";
	case kTrigger:
		return "TRIGGER";
	default:
		return nullptr;
	}
}

const char *RequestName(std::uint8_t requestType, std::uint8_t request)
{
	// The request number alone is not enough: vendor and standard requests have numberings of
	// their own. The type is looked at first, and what is left is named as a class request.
	if (requestType == kRequestTypeVendorDeviceIn)
		return "VENDOR";
	if (requestType == kRequestTypeStandardEndpointIn && request == kGetStatus)
		return "GET_STATUS";
	return usbtmc::RequestName(request);
}

// How the trace names an outcome.
const char *WordOf(UsbStatus status)
{
	// These are the words StatusOf in trace_reader.cpp knows; a new one has to be added there as
	// well, or the line will not read back.
	switch (status) {
	case UsbStatus::Ok:
		return "done";
	case UsbStatus::Timeout:
		return "timeout";
	case UsbStatus::Stall:
		return "stall";
	case UsbStatus::NoDevice:
		return "gone";
	case UsbStatus::Overflow:
		return "overflow";
	case UsbStatus::Error:
		break;
	}
	return "error";
}

// A trace line's outcome word for a transfer.
const char *TraceOutcome(const UsbResult &result, std::size_t asked, bool in, std::size_t packet)
{
	// An IN transfer that ended before it was full, at a packet that was not
	// full: the device ended it.
	if (result.status == UsbStatus::Ok && in && result.transferred < asked &&
	    (packet == 0 || result.transferred % packet != 0 || result.transferred == 0))
		return "short";
	return WordOf(result.status);
}

}  // namespace

std::unique_ptr<TracingTransport> TracingTransport::Open(UsbTransport &inner, const std::string &path,
                                                         const TracedDevice &device)
{
	std::unique_ptr<TraceFile> file = TraceFile::Open(path);
	if (!file)
		return nullptr;
	return std::make_unique<TracingTransport>(inner, std::move(file), device);
}

// Times count from here on a steady clock, so setting the system's time does not disturb them.
TracingTransport::TracingTransport(UsbTransport &inner, std::unique_ptr<TraceFile> file, const TracedDevice &device)
        : inner_(inner), file_(std::move(file)), opened_(std::chrono::steady_clock::now())
{
	const UsbtmcInterface &interface = inner_.Interface();
	char line[320];
	// Only numbers and fixed words go through this buffer. The device's strings can be of any
	// length and are appended to `text` instead.
	std::snprintf(line, sizeof line,
	              "# instrument-console wire trace: device opened; interface %u, Bulk-OUT %s, Bulk-IN %s, "
	              "packets %zu/%zu, %s speed%s, configuration %u",
	              interface.number, Hex8(interface.bulkOut).c_str(), Hex8(interface.bulkIn).c_str(),
	              std::size_t{interface.bulkOutMaxPacket}, std::size_t{interface.bulkInMaxPacket},
	              interface.highSpeed ? "high" : "full", interface.Usb488() ? ", USB488" : "",
	              unsigned{interface.configuration});
	std::string text = line;
	if (interface.HasInterruptIn())
		text += ", interrupt-IN " + Hex8(interface.interruptIn) + "/" +
		        std::to_string(interface.interruptInMaxPacket);
	char ids[16];
	// Padded to four digits each, as ReadDevice expects: 0x0A0B is written 0a0b.
	std::snprintf(ids, sizeof ids, "%04x:%04x", device.vendor, device.product);
	text += std::string("\n# device ") + ids + " manufacturer " + QuotedTraceText(device.manufacturer) +
	        " product " + QuotedTraceText(device.productName) + " serial " + QuotedTraceText(device.serial) + "\n";
	file_->Write(text);
}

TracingTransport::~TracingTransport()
{
	// ReadTrace stops at this line, so what is later appended to the file is not taken for this
	// session. Members are destroyed after this body, so file_ can still be used.
	file_->Write("# device closed\n");
}

void TracingTransport::Line(const std::string &event, const UsbResult &result, std::size_t asked,
                            const unsigned char *bytes, Pipe pipe)
{
	const bool in = pipe != Pipe::BulkOut && pipe != Pipe::None;
	// Taken after the inner call has returned, so `t` is when a transfer ended, not when it began.
	const auto us =
	        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - opened_);
	std::string line = "t=" + std::to_string(us.count()) + " " + event;
	// Clear-halt and reset ask for nothing and have no buffer, so they get no len.
	if (asked > 0 || bytes != nullptr)
		line += " len=" + std::to_string(result.transferred) + "/" + std::to_string(asked);
	// With packets of 64, 16 of 1024 bytes is "short", as is 0, but 64 of 1024 is "done": its last
	// packet was full. Interrupt and control reads are measured by the Bulk-IN packet size too.
	line += std::string(" ") + TraceOutcome(result, asked, in, in ? inner_.Interface().bulkInMaxPacket : 0);
	// The bytes there are: those received, or those offered.
	const std::size_t present = in ? result.transferred : asked;
	if (pipe == Pipe::BulkOut || pipe == Pipe::BulkIn) {
		// Control and interrupt data carry no such header. A bulk transfer that does not begin
		// with one is traced without these fields.
		if (const std::optional<Header> header =
		            HeaderAt(bytes, present, pipe == Pipe::BulkIn ? Direction::In : Direction::Out))
			line += std::string(" msg=") + MessageName(header->msgId, in) +
			        " tag=" + std::to_string(header->tag) +
			        " size=" + std::to_string(header->transferSize) +
			        " eom=" + std::to_string(header->attributes & kAttributeEom);
	}
	if (bytes != nullptr && present > 0) {
		static const char digits[] = "0123456789ABCDEF";
		// " bytes=" takes 7 characters, n bytes take 3n - 1 and the line's end 1, which is 3n + 7
		// in all. One allocation then covers even a long transfer.
		line.reserve(line.size() + 8 + 3 * present);
		// Must stay the last field, since the reader takes everything after it as hex bytes.
		line += " bytes=";
		for (std::size_t i = 0; i < present; ++i) {
			if (i > 0)
				line += ' ';
			line += digits[bytes[i] >> 4];
			line += digits[bytes[i] & 0x0F];
		}
	}
	line += '\n';
	file_->Write(line);
}

void TracingTransport::Line(const std::string &event, UsbStatus status)
{
	Line(event, UsbResult{status, 0}, 0, nullptr, Pipe::None);
}

UsbResult TracingTransport::ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                      std::uint16_t index, unsigned char *data, std::uint16_t length,
                                      unsigned timeoutMs)
{
	const UsbResult result = inner_.ControlIn(requestType, request, value, index, data, length, timeoutMs);
	const std::string name = RequestName(requestType, request);
	// A request the trace has no name for is given by its number.
	const bool numbered = requestType == kRequestTypeVendorDeviceIn || name == "REQUEST";
	Line("CTRL " + name + " type=" + Hex8(requestType) + (numbered ? " request=" + std::to_string(request) : "") +
	             " value=" + std::to_string(value) + " index=" + Hex8(index),
	     result, length, data, Pipe::Control);
	return result;
}

UsbResult TracingTransport::BulkOut(const unsigned char *data, std::size_t length, unsigned timeoutMs)
{
	const UsbResult result = inner_.BulkOut(data, length, timeoutMs);
	// The bytes offered are shown, taken or not.
	Line("OUT ep=" + Hex8(inner_.Interface().bulkOut), result, length, length > 0 ? data : nullptr, Pipe::BulkOut);
	return result;
}

UsbResult TracingTransport::BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs)
{
	const UsbResult result = inner_.BulkIn(data, capacity, timeoutMs);
	// `data` is read up to result.transferred, so bytes that came in before a timeout or an
	// overflow are shown as well.
	Line("IN ep=" + Hex8(inner_.Interface().bulkIn), result, capacity, data, Pipe::BulkIn);
	return result;
}

UsbResult TracingTransport::InterruptIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs)
{
	const UsbResult result = inner_.InterruptIn(data, capacity, timeoutMs);
	// No endpoint is written, and the reader leaves the transfer's endpoint at 0.
	Line("INTERRUPT", result, capacity, data, Pipe::Interrupt);
	return result;
}

UsbStatus TracingTransport::ClearHalt(Endpoint endpoint)
{
	const UsbStatus status = inner_.ClearHalt(endpoint);
	// The address is written rather than the enum's name, in the same form as the ep of bulk
	// lines.
	Line("CLEAR_HALT ep=" + Hex8(inner_.Interface().EndpointAddress(endpoint)), status);
	return status;
}

UsbStatus TracingTransport::ResetDevice()
{
	const UsbStatus status = inner_.ResetDevice();
	Line("RESET", status);
	return status;
}
