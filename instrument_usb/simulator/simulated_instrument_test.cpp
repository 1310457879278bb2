#include "simulated_instrument.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class SimulatedInstrumentTest : public testing::Test {
protected:
	// The instrument holds a reply buffer of half a megabyte: not for the stack.
	std::unique_ptr<SimulatedInstrument> instrument = std::make_unique<SimulatedInstrument>();
	std::unique_ptr<unsigned char[]> buffer = std::make_unique<unsigned char[]>(INSTRUMENT_USB_MAX_REPLY);

	// Sends a message, then a reply request and a read, as the console does
	// for a query. Returns the reply, or "(no reply)".
	std::string Query(std::string_view message)
	{
		instrument->Execute(message);
		std::size_t length = 0;
		if (!instrument->RequestReply() || !instrument->TakeReply(buffer.get(), length))
			return "(no reply)";
		return std::string(reinterpret_cast<const char *>(buffer.get()), length);
	}
};

TEST_F(SimulatedInstrumentTest, AnswersQueries)
{
	struct {
		const char *message;
		const char *reply;
	} steps[] = {
	        {"*IDN?", "instrument-console project,Simulated Instrument,SIM0001,1.0\n"},
	        {"*ESR?", "128\n"},  // power on
	        {"*ESR?", "0\n"},  // cleared by reading
	        {"*OPC?", "1\n"},
	        {"*OPC;*ESR?", "1\n"},
	        {":CHAN2:SCAL 0.5;:CHANnel2:SCALe?", "5.000000E-01\n"},
	        {":CHAN1:SCAL?;:CHAN2:SCAL?", "1.000000E+00;5.000000E-01\n"},
	        {":TIM:SCAL 2.5E-6;SCAL?", "2.500000E-06\n"},
	        {"*RST;:CHAN2:SCAL?;:TIMEBASE:SCALE?", "1.000000E+00;1.000000E-03\n"},
	        {":WAV:POIN 3.4;POIN?", "3\n"},
	        {":WAV:DATA?", "#9000000003\x1c\x1e\x20\n"},
	        {"*IDN", "(no reply)"},
	        {":SYST:ERR?", "-113,\"Undefined header\"\n"},
	        {":SYST:ERR?", "-420,\"Query UNTERMINATED\"\n"},
	        {":SYST:ERR?", "0,\"No error\"\n"},
	};
	for (const auto &step : steps)
		EXPECT_EQ(Query(step.message), step.reply) << step.message;
}

TEST_F(SimulatedInstrumentTest, QueuesStandardErrors)
{
	struct {
		const char *message;
		const char *error;
	} cases[] = {
	        {"NOSUCH:THING", "-113,\"Undefined header\""},
	        {":A::B", "-102,\"Syntax error\""},
	        {":CHAN5:SCAL 1", "-114,\"Header suffix out of range\""},
	        {":CHAN1:SCAL", "-109,\"Missing parameter\""},
	        {"*IDN? 1", "-108,\"Parameter not allowed\""},
	        {":CHAN1:SCAL fast", "-104,\"Data type error\""},
	        {":CHAN1:SCAL 100", "-222,\"Data out of range\""},
	        {":WAV:POIN 0", "-222,\"Data out of range\""},
	        {":WAV:POIN 524277", "-222,\"Data out of range\""},
	};
	for (const auto &c : cases) {
		instrument->Execute(c.message);
		EXPECT_EQ(Query(":SYST:ERR?"), std::string(c.error) + "\n") << c.message;
		EXPECT_EQ(Query(":SYST:ERR?"), "0,\"No error\"\n") << c.message;
	}
	EXPECT_EQ(Query("*ESR?"), "176\n");  // power on, command and execution errors
}

TEST_F(SimulatedInstrumentTest, FullErrorQueueEndsInOverflow)
{
	for (int i = 0; i < SimulatedInstrument::kErrorQueueCapacity + 3; ++i)
		instrument->Execute("BAD");
	for (int i = 0; i < SimulatedInstrument::kErrorQueueCapacity - 1; ++i)
		EXPECT_EQ(Query("SYST:ERR?"), "-113,\"Undefined header\"\n") << i;
	EXPECT_EQ(Query("SYST:ERR?"), "-350,\"Queue overflow\"\n");
	EXPECT_EQ(Query("SYST:ERR?"), "0,\"No error\"\n");
}

TEST_F(SimulatedInstrumentTest, UnreadReplyIsInterrupted)
{
	instrument->Execute("*IDN?");
	EXPECT_EQ(Query("*CLS;SYST:ERR?"), "0,\"No error\"\n");  // *CLS clears the -410
	instrument->Execute("*IDN?");
	EXPECT_EQ(Query("SYST:ERR?"), "-410,\"Query INTERRUPTED\"\n");
}

TEST_F(SimulatedInstrumentTest, LargestWaveformFillsTheReply)
{
	// 524,288 bytes: "#9", nine digits, 524,276 samples and a line feed.
	instrument->Execute(":WAV:POIN 524276");
	const std::string reply = Query(":WAV:DATA?");
	ASSERT_EQ(reply.size(), 524288u);
	EXPECT_EQ(reply.substr(0, 11), "#9000524276");
	EXPECT_EQ(reply.back(), '\n');
	// A second query in the same message does not fit: it is dropped.
	const std::string both = Query(":WAV:DATA?;*OPC?");
	EXPECT_EQ(both.size(), 524288u);
	EXPECT_EQ(Query("SYST:ERR?"), "-223,\"Too much data\"\n");
}

TEST_F(SimulatedInstrumentTest, StatusBytes)
{
	unsigned char status[SimulatedInstrument::kStatusBytes];
	instrument->ReadStatus(status);
	EXPECT_EQ(std::string(status, status + 4), std::string("\x20\x80\x00\x01", 4));
	instrument->Execute("*CLS;BAD;*IDN?");
	instrument->ReadStatus(status);
	// error and message available, event status (command error)
	EXPECT_EQ(std::string(status, status + 4), std::string("\x34\x20\x01\x01", 4));
}

// IEEE 488.2 status reporting, as a bench script uses it: *ESE and *SRE
// choose what summarises into ESB and what requests service, and a message
// that makes the summary true requests service once.
TEST_F(SimulatedInstrumentTest, ServiceRequestsFollowTheEnableRegisters)
{
	struct {
		const char *message;
		const char *reply;  // nullptr: a command
		bool requestsService;
	} steps[] = {
	        {"*ESE?;*SRE?", "255;0\n", false},  // every event counts for ESB; nothing requests service
	        {"*STB?", "32\n", false},  // ESB: power on
	        {"*ESE 1;*STB?", "0\n", false},  // power on no longer counts
	        {"*SRE 32", nullptr, false},  // ESB would request service: it is clear
	        {"*OPC", nullptr, true},  // operation complete: ESB, and the request
	        {"*STB?", "96\n", false},  // ESB and MSS; no second request while it holds
	        {"*OPC", nullptr, false},
	        {"*CLS;*STB?", "0\n", false},  // the event register cleared, the enables kept
	        {"*ESE?;*SRE?", "1;32\n", false},
	        {"*SRE 0;*ESE 255;*OPC", nullptr, false},
	        {"*ESE 256", nullptr, false},
	        {"SYST:ERR?", "-222,\"Data out of range\"\n", false},
	        {"*SRE 255;*SRE?", "191\n", true},  // bit 6 is no cause of a request; the others are
	};
	for (const auto &step : steps) {
		if (step.reply != nullptr)
			EXPECT_EQ(Query(step.message), step.reply) << step.message;
		else
			instrument->Execute(step.message);
		EXPECT_EQ(instrument->TakeServiceRequest(), step.requestsService) << step.message;
	}
}

}  // namespace
