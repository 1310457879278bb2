/*
 * Checks the trace's text line by line, then that ReadTrace restores what was traced, and last the
 * errors it gives for text it cannot use. ScriptedTransport stands in for the device, and
 * TraceText runs a test's calls through a TracingTransport into a temporary file and returns what
 * the file holds. Traced splits that into lines without their times, which differ from run to run.
 * The expected strings are the written format itself, so a change to the writer shows up here
 * first.
 */
#include "tracing_transport.h"

#include "fake_usbtmc_transport.h"
#include "trace_reader.h"
#include "usbtmc_protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A transport that answers every transfer with the result it is given, and
// fills what a read asks for from `bytes`.
class ScriptedTransport final : public UsbTransport {
public:
	// One result serves every transfer until a test changes it, whatever length the call asks for.
	// `status` is the answer to clear-halt and reset.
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
	// The expected first line of the format test shows what this amounts to: packets 64/64, full
	// speed, no USB488, interrupt-IN 0x83/8.
	UsbtmcInterface interface_ = TestInterface(64, false, false, 8);

	UsbResult Fill(unsigned char *data)
	{
		// Copies all of `bytes`, ignoring both the length asked for and next.transferred, so a
		// test's buffer must have room for them all. With `bytes` empty the buffer is left as it
		// was.
		if (!bytes.empty())
			std::memcpy(data, bytes.data(), bytes.size());
		return next;
	}
};

// "00 00 ...": `count` zero bytes as the trace shows them, every one.
std::string Zeros(std::size_t count)
{
	std::string text;
	for (std::size_t i = 0; i < count; ++i)
		text += i == 0 ? "00" : " 00";
	return text;
}

// The quotes in the first string exercise the escaping, and the empty serial shows that a missing
// one is still written, as "".
const TracedDevice kDevice = {0x1209, 0x0001, "Maker \"A\"", "Scope", ""};

// The trace the events `act` makes, as the file holds it.
std::string TraceText(ScriptedTransport &inner, const std::function<void(TracingTransport &)> &act,
                      const TracedDevice &device = kDevice)
{
	std::FILE *file = std::tmpfile();
	{
		// The trace gets a duplicate of the descriptor, and `file` itself stays with this function
		// for reading back.
		TracingTransport traced(inner, std::make_unique<TraceFile>(dup(fileno(file))), device);
		act(traced);
	}
	// A duplicated descriptor shares its file position with the first, which now stands behind the
	// last line written.
	std::rewind(file);
	std::string text;
	char chunk[4096];
	for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
		text.append(chunk, got);
	std::fclose(file);
	return text;
}

// The trace's lines for the events `act` makes, each without its time.
std::vector<std::string> Traced(ScriptedTransport &inner, const std::function<void(TracingTransport &)> &act)
{
	std::vector<std::string> lines;
	std::istringstream text(TraceText(inner, act));
	for (std::string event; std::getline(text, event);) {
		// Removes "t=1234 " with its space; the lines that start with '#' are kept whole.
		if (event.starts_with("t="))
			event = event.substr(event.find(' ') + 1);
		lines.push_back(event);
	}
	return lines;
}

// The format, an event at a time: what is traced of each transfer and
// recovery step, and the word for each outcome.
TEST(TracingTransport, EachEventAndOutcomeHasItsLine)
{
	// Traced as tag 5, size 3 and eom 1, followed by "abc" and one more byte, 16 in all. The 17th
	// byte lies beyond the transferred count and must not appear in the line.
	const std::vector<unsigned char> reply = {0x02, 0x05, 0xFA, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
	                                          0x00, 0x00, 0x00, 'a',  'b',  'c',  '\n', 0x00};
	struct Case {
		const char *what;
		// `result` goes to the transfers and `status` to clear-halt and reset; a case uses one of
		// them and leaves the other at a value that plays no part.
		UsbResult result;
		UsbStatus status;
		std::vector<unsigned char> bytes;
		std::function<void(TracingTransport &)> act;
		std::string line;
	};
	unsigned char buffer[64] = {};
	// The reads of 64 bytes tell the outcomes apart: 16 received is short, 64 is done, and 0 is
	// short when the status is Ok but timeout when it is not. The stalled Bulk-OUT shows its 4
	// bytes though none was taken, and no msg, since 4 bytes are less than a USBTMC header. Cases
	// with no bytes of their own read the zeroed buffer, hence Zeros(64).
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
	         "IN ep=0x82 len=64/64 done bytes=" + Zeros(64)},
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
	         "IN ep=0x82 len=64/64 overflow bytes=" + Zeros(64)},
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
		// All cases share this buffer, so what an earlier one left there would otherwise show up
		// in the lines of zeros.
		std::memset(buffer, 0, sizeof buffer);
		ScriptedTransport inner;
		inner.next = c.result;
		inner.status = c.status;
		inner.bytes = c.bytes;
		const std::vector<std::string> lines = Traced(inner, c.act);
		// Two lines for the device, one for the event and one for the close. It is an ASSERT
		// because the checks below index into `lines`.
		ASSERT_EQ(lines.size(), 4u) << c.what;
		EXPECT_EQ(lines[0],
		          "# instrument-console wire trace: device opened; interface 0, Bulk-OUT 0x01, Bulk-IN "
		          "0x82, packets 64/64, full speed, configuration 1, interrupt-IN 0x83/8")
		        << c.what;
		EXPECT_EQ(lines[1],
		          "# device 1209:0001 manufacturer \"Maker \\x22A\\x22\" product \"Scope\" serial \"\"")
		        << c.what;
		EXPECT_EQ(lines[2], c.line) << c.what;
		EXPECT_EQ(lines[3], "# device closed") << c.what;
	}
}

// What a replay needs comes back from the trace as it went in: the device,
// and every transfer with all its bytes, whatever its length.
TEST(TraceReader, ReadsBackWhatTheTraceWrote)
{
	ScriptedTransport inner;
	std::vector<unsigned char> reply(1000);
	// As 7 is odd, the first 256 entries take every byte value once, so each pair of hex digits is
	// written and read back.
	for (std::size_t i = 0; i < reply.size(); ++i)
		reply[i] = static_cast<unsigned char>(i * 7);
	inner.bytes = reply;
	// Each transfer reports 1000 bytes, even a control read that asked for 3. `in` has 1024 bytes,
	// enough for what Fill copies and for what the trace reads back from it.
	inner.next = {UsbStatus::Ok, reply.size()};
	// Quotes, a backslash, a control character and bytes above 0x7E all have to survive the
	// escaping. The product number 0x0A0B needs its leading zero written.
	const TracedDevice device = {0xF00D, 0x0A0B, "Maker \"A\" \\ B", "Scope\x1B[2J", "\xC3\xA9-1"};
	std::vector<unsigned char> in(1024);
	const std::string text = TraceText(
	        inner,
	        [&](TracingTransport &t) {
		        t.BulkOut(reply.data(), 40, 100);
		        t.BulkIn(in.data(), in.size(), 100);
		        t.ControlIn(0xA1, usbtmc::kReadStatusByte, 5, 0, in.data(), 3, 100);
		        t.ControlIn(0xA1, 0x7A, 1, 2, in.data(), 4, 100);  // a class request without a name
		        // A vendor request, which is likewise restored from its number and not from its
		        // name.
		        t.ControlIn(0xC0, 9, 0, 0, in.data(), 4, 100);
		        t.ClearHalt(Endpoint::BulkIn);
		        t.ResetDevice();
	        },
	        device);
	// A foreign line before the session must be skipped, and a transfer after the closing line
	// must not be counted.
	const TraceReadResult read = ReadTrace("earlier lines of another program\n" + text + "t=1 RESET done\n");
	// Has to stop the test on failure, because the optional is dereferenced next.
	ASSERT_EQ(read.error, "");
	const TraceRecording &recording = *read.recording;
	EXPECT_EQ(recording.interface.bulkIn, 0x82);
	EXPECT_EQ(recording.interface.bulkInMaxPacket, 64);
	EXPECT_EQ(recording.interface.interruptIn, 0x83);
	EXPECT_EQ(recording.interface.configuration, 1);
	EXPECT_FALSE(recording.interface.highSpeed);
	EXPECT_EQ(recording.vendor, 0xF00D);
	EXPECT_EQ(recording.product, 0x0A0B);
	EXPECT_EQ(recording.manufacturer, device.manufacturer);
	EXPECT_EQ(recording.productName, device.productName);
	EXPECT_EQ(recording.serial, device.serial);
	using Kind = TracedTransfer::Kind;
	ASSERT_EQ(recording.transfers.size(), 7u);  // nothing after "device closed"
	const std::vector<TracedTransfer> &t = recording.transfers;
	EXPECT_EQ(t[0].kind, Kind::BulkOut);
	EXPECT_EQ(t[0].line, 4u);
	EXPECT_EQ(t[0].bytes, std::vector<unsigned char>(reply.begin(), reply.begin() + 40));
	EXPECT_EQ(t[1].kind, Kind::BulkIn);
	EXPECT_EQ(t[1].endpoint, 0x82);
	// 1000 of 1024 is traced as "short"; the reader turns that into Ok and keeps both counts.
	EXPECT_EQ((std::pair{t[1].transferred, t[1].asked}), (std::pair<std::size_t, std::size_t>{1000, 1024}));
	EXPECT_EQ(t[1].bytes, reply);
	EXPECT_EQ((std::tuple{t[2].kind, t[2].requestType, t[2].request, t[2].value, t[2].asked}),
	          (std::tuple{Kind::Control, std::uint8_t{0xA1}, usbtmc::kReadStatusByte, std::uint16_t{5},
	                      std::size_t{3}}));
	// 0x7A comes back through "request=122", the decimal number written beside the placeholder
	// name.
	EXPECT_EQ((std::tuple{t[3].request, t[3].value, t[3].index}),
	          (std::tuple{std::uint8_t{0x7A}, std::uint16_t{1}, std::uint16_t{2}}));
	EXPECT_EQ((std::tuple{t[4].requestType, t[4].request}), (std::tuple{std::uint8_t{0xC0}, std::uint8_t{9}}));
	EXPECT_EQ((std::tuple{t[5].kind, t[5].endpoint}), (std::tuple{Kind::ClearHalt, std::uint8_t{0x82}}));
	EXPECT_EQ(t[6].kind, Kind::Reset);
}

TEST(TraceReader, SaysWhereATextIsNoTrace)
{
	// The missing line is noticed after the loop, so the number given is that of the last line
	// read, here 1.
	EXPECT_EQ(ReadTrace("hello\n").error,
	          "line 1: no \"device opened\" line: not a wire trace of instrument-console's library");
	EXPECT_EQ(ReadTrace("# instrument-console wire trace: device opened; interface 0, Bulk-OUT 0x01, Bulk-IN 0x82, "
	                    "packets 512/512, high speed\nt=5 IN ep=0x82 len=0/512 timeout\n")
	                  .error,
	          "line 2: no \"# device\" line: the trace was made by an older library, which did not record the "
	          "device");
	EXPECT_EQ(ReadTrace("# instrument-console wire trace: device opened; interface 0, Bulk-OUT 0x01, Bulk-IN 0x82, "
	                    "packets 512/512, high speed\n# device 1209:0001 manufacturer \"\" product \"\" serial "
	                    "\"\"\nt=5 IN ep=0x82 len=2/512 done bytes=0G 00\n")
	                  .error,
	          "line 3: not a transfer of the trace: t=5 IN ep=0x82 len=2/512 done bytes=0G 00");
}

}  // namespace
