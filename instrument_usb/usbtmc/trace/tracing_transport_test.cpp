#include "tracing_transport.h"

#include "fake_usbtmc_transport.h"
#include "usbtmc_protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A transport that answers every transfer with the result it is given, and
// fills what a read asks for from `bytes`.
class ScriptedTransport final : public UsbTransport {
public:
	UsbResult next{UsbStatus::Ok, 0};
	UsbStatus status = UsbStatus::Ok;
	std::vector<unsigned char> bytes;

	UsbResult ControlIn(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, unsigned char *data,
	                    std::uint16_t, unsigned) override
	{
		return Fill(data);
	}
	UsbResult BulkOut(const unsigned char *, std::size_t, unsigned) override { return next; }
	UsbResult BulkIn(unsigned char *data, std::size_t, unsigned) override { return Fill(data); }
	UsbStatus ClearHalt(Endpoint) override { return status; }
	UsbResult InterruptIn(unsigned char *data, std::size_t, unsigned) override { return Fill(data); }
	UsbStatus ResetDevice() override { return status; }
	const UsbtmcInterface &Interface() const override { return interface_; }

private:
	UsbtmcInterface interface_ = TestInterface(64, false, false, 8);

	UsbResult Fill(unsigned char *data)
	{
		if (!bytes.empty())
			std::memcpy(data, bytes.data(), bytes.size());
		return next;
	}
};

// The trace's lines for the events `act` makes, each without its time.
std::vector<std::string> Traced(ScriptedTransport &inner, const std::function<void(TracingTransport &)> &act)
{
	std::FILE *file = std::tmpfile();
	std::string text;
	{
		TracingTransport traced(inner, std::make_unique<TraceFile>(dup(fileno(file))));
		act(traced);
	}
	std::rewind(file);
	char line[512];
	std::vector<std::string> lines;
	while (std::fgets(line, sizeof line, file) != nullptr) {
		std::string event(line, std::strlen(line) - 1);
		if (event.starts_with("t="))
			event = event.substr(event.find(' ') + 1);
		lines.push_back(event);
	}
	std::fclose(file);
	return lines;
}

// The format, an event at a time: what is traced of each transfer and
// recovery step, and the word for each outcome.
TEST(TracingTransport, EachEventAndOutcomeHasItsLine)
{
	const std::vector<unsigned char> reply = {0x02, 0x05, 0xFA, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
	                                          0x00, 0x00, 0x00, 'a',  'b',  'c',  '\n', 0x00};
	struct Case {
		const char *what;
		UsbResult result;
		UsbStatus status;
		std::vector<unsigned char> bytes;
		std::function<void(TracingTransport &)> act;
		std::string line;
	};
	unsigned char buffer[64] = {};
	const Case cases[] = {
	        {"a reply ended by a short packet",
	         {UsbStatus::Ok, 16},
	         UsbStatus::Ok,
	         reply,
	         [&](TracingTransport &t) { t.BulkIn(buffer, 64, 100); },
	         "IN ep=0x82 len=16/64 short msg=DEV_DEP_MSG_IN tag=5 size=3 eom=1 bytes=02 05 FA 00 03 00 00 00 01 00 "
	         "00 00 61 62 63 0A"},
	        {"a read that fills what it asked",
	         {UsbStatus::Ok, 64},
	         UsbStatus::Ok,
	         {},
	         [&](TracingTransport &t) { t.BulkIn(buffer, 64, 100); },
	         "IN ep=0x82 len=64/64 done bytes=00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
	        {"a ZLP",
	         {UsbStatus::Ok, 0},
	         UsbStatus::Ok,
	         {},
	         [&](TracingTransport &t) { t.BulkIn(buffer, 64, 100); },
	         "IN ep=0x82 len=0/64 short"},
	        {"a timeout",
	         {UsbStatus::Timeout, 0},
	         UsbStatus::Ok,
	         {},
	         [&](TracingTransport &t) { t.BulkIn(buffer, 64, 100); },
	         "IN ep=0x82 len=0/64 timeout"},
	        {"a stall on Bulk-OUT",
	         {UsbStatus::Stall, 0},
	         UsbStatus::Ok,
	         {},
	         [&](TracingTransport &t) { t.BulkOut(reply.data(), 4, 100); },
	         "OUT ep=0x01 len=0/4 stall bytes=02 05 FA 00"},
	        {"a device gone",
	         {UsbStatus::NoDevice, 0},
	         UsbStatus::Ok,
	         {},
	         [&](TracingTransport &t) { t.InterruptIn(buffer, 2, 100); },
	         "INTERRUPT len=0/2 gone"},
	        {"an overflow",
	         {UsbStatus::Overflow, 64},
	         UsbStatus::Ok,
	         {},
	         [&](TracingTransport &t) { t.BulkIn(buffer, 64, 100); },
	         "IN ep=0x82 len=64/64 overflow bytes=00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
	        {"a class request",
	         {UsbStatus::Ok, 2},
	         UsbStatus::Ok,
	         {0x80, 0x02},
	         [&](TracingTransport &t) {
		         t.ControlIn(usbtmc::kRequestTypeClassEndpointIn, usbtmc::kInitiateAbortBulkIn, 2, 0x82, buffer,
		                     2, 100);
	         },
	         "CTRL INITIATE_ABORT_BULK_IN type=0xA2 value=2 index=0x82 len=2/2 done bytes=80 02"},
	        {"the vendor read",
	         {UsbStatus::Error, 0},
	         UsbStatus::Ok,
	         {},
	         [&](TracingTransport &t) { t.ControlIn(usbtmc::kRequestTypeVendorDeviceIn, 9, 0, 0, buffer, 4, 100); },
	         "CTRL VENDOR type=0xC0 request=9 value=0 index=0x00 len=0/4 error"},
	        {"a clear-halt",
	         {},
	         UsbStatus::Ok,
	         {},
	         [](TracingTransport &t) { t.ClearHalt(Endpoint::BulkOut); },
	         "CLEAR_HALT ep=0x01 done"},
	        {"a reset that found the device gone",
	         {},
	         UsbStatus::NoDevice,
	         {},
	         [](TracingTransport &t) { t.ResetDevice(); },
	         "RESET gone"},
	};
	for (const Case &c : cases) {
		std::memset(buffer, 0, sizeof buffer);
		ScriptedTransport inner;
		inner.next = c.result;
		inner.status = c.status;
		inner.bytes = c.bytes;
		const std::vector<std::string> lines = Traced(inner, c.act);
		ASSERT_EQ(lines.size(), 3u) << c.what;
		EXPECT_EQ(lines[0],
		          "# instrument-console wire trace: device opened; interface 0, Bulk-OUT 0x01, Bulk-IN "
		          "0x82, packets 64/64, full speed")
		        << c.what;
		EXPECT_EQ(lines[1], c.line) << c.what;
		EXPECT_EQ(lines[2], "# device closed") << c.what;
	}
}

}  // namespace
