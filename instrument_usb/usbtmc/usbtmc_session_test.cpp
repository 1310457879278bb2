/*
 * Drives UsbtmcSession against a fake device and checks both ends of the exchange: what the caller
 * gets back, and the Bulk-OUT messages and control requests the device recorded. Query makes the
 * three calls in the order the session needs, a command, a reply request and a read, and stops at
 * the first that fails. Tests that disturb the exchange go on to a normal query, because a fault
 * may cost one call but must not leave the session out of step. Every test runs once per packet
 * size, since the end of a transfer depends on how it fills its last packet.
 */
#include "usbtmc_session.h"

#include "fake_usbtmc_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;

// T is 5000 ms, so the transfers of one call may take 15000 ms and recovery 1000 ms; the poll
// delay of 0 leaves no pause between status checks.
constexpr UsbtmcTimeouts kTimeouts = {5000, 1000, 0};

// Byte i is i * 7 + i / 256, cut to 8 bits. The second term shifts each block of 256 by one (byte
// 0 is 0, byte 256 is 1), so a lost or repeated block shows up in a comparison. A shorter pattern
// is a prefix of a longer one, which the tests of cut replies rely on.
std::string Pattern(std::size_t size)
{
	std::string text(size, '\0');
	for (std::size_t i = 0; i < size; ++i)
		text[i] = static_cast<char>(i * 7 + i / 256);
	return text;
}

// How far a query got: a flag can be true only if those before it are, and reply stays empty
// unless read is true.
struct Exchange {
	bool written = false;
	bool requested = false;
	bool read = false;
	std::string reply;
};

class SessionTest : public testing::TestWithParam<std::size_t> {
protected:
	// Declared before the session, which keeps a reference to it and so must be built after it and
	// destroyed before it.
	FakeUsbtmcDevice device{GetParam()};
	UsbtmcSession session{device, kTimeouts};
	// ReadReply is not told the size of the buffer, so it has to hold the session's full default
	// capacity.
	std::unique_ptr<unsigned char[]> buffer = std::make_unique<unsigned char[]>(UsbtmcSession::kMaxReply);

	// A query as the console makes it: command, reply request, read.
	Exchange Query(const std::string &command)
	{
		Exchange exchange;
		exchange.written = session.WriteCommand(reinterpret_cast<const unsigned char *>(command.data()),
		                                        static_cast<int>(command.size()));
		if (!exchange.written)
			return exchange;
		exchange.requested = session.RequestReply();
		if (!exchange.requested)
			return exchange;
		int length = -1;
		exchange.read = session.ReadReply(buffer.get(), length);
		if (exchange.read)
			exchange.reply.assign(reinterpret_cast<const char *>(buffer.get()),
			                      static_cast<std::size_t>(length));
		return exchange;
	}

	// The next query to a well-behaved device is answered in step.
	void ExpectInStep()
	{
		// This replaces the responder for good: a test that goes on with its own replies must set
		// it again.
		device.respond = [](const std::string &command) { return "reply to " + command + "\n"; };
		const Exchange next = Query("*IDN?");
		EXPECT_TRUE(next.read);
		EXPECT_EQ(next.reply.substr(0, 100), "reply to *IDN?\n");  // short, should it fail
	}
};

// The largest bulk packets of full-speed and high-speed USB.
INSTANTIATE_TEST_SUITE_P(MaxPacketSize, SessionTest, testing::Values(64, 512));

TEST_P(SessionTest, CommandAndRequestHeadersFollowTheClassLayout)
{
	const Exchange exchange = Query("*IDN?");
	ASSERT_TRUE(exchange.read);
	ASSERT_EQ(device.bulkOut.size(), 2u);
	// MsgID 1, bTag 1, ~bTag, 0, TransferSize 5 (LE), EOM, 3 reserved, data, padding to 4.
	EXPECT_EQ(device.bulkOut[0], (Bytes{0x01, 0x01, 0xFE, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00,
	                                    0x00, 0x00, '*',  'I',  'D',  'N',  '?',  0x00, 0x00, 0x00}));
	// MsgID 2, bTag 2, ~bTag, 0, TransferSize 524288 = 0x00080000 (LE), no TermChar.
	EXPECT_EQ(device.bulkOut[1], (Bytes{0x02, 0x02, 0xFD, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}));
	EXPECT_EQ(exchange.reply, "reply to *IDN?\n");
}

TEST_P(SessionTest, PaddingFollowsTheCommandLength)
{
	for (std::size_t length = 1; length <= 8; ++length) {
		const std::string command(length, 'c');
		device.bulkOut.clear();
		ASSERT_TRUE(session.WriteCommand(reinterpret_cast<const unsigned char *>(command.data()),
		                                 static_cast<int>(length)));
		ASSERT_EQ(device.bulkOut.size(), 1u);
		// The 12-byte header plus the command rounded up to a multiple of 4: 4 characters make 16
		// bytes, 5 make 20.
		EXPECT_EQ(device.bulkOut[0].size(), 12 + (length + 3) / 4 * 4) << length;
	}
}

TEST_P(SessionTest, EmptyCommandSendsNothing)
{
	// A null pointer is accepted only together with length 0; a null pointer with a positive
	// length, or a negative length, is an error.
	EXPECT_TRUE(session.WriteCommand(nullptr, 0));
	EXPECT_TRUE(device.bulkOut.empty());
	EXPECT_FALSE(session.WriteCommand(nullptr, 3));
	EXPECT_FALSE(session.WriteCommand(reinterpret_cast<const unsigned char *>("x"), -1));
}

TEST_P(SessionTest, ReplyLengthsAroundPacketBoundaries)
{
	// With 64-byte packets, 49 + 12 + 3 and 52 + 12 both make 64, 53 spills one byte into a second
	// packet and 116 fills two. The last two lengths are the reply buffer's size and one byte
	// more, which is dropped.
	const std::size_t mps = GetParam();
	// mps-12: header and data fill one packet exactly, so a ZLP follows;
	// mps-15: the same after three alignment bytes.
	const std::size_t lengths[] = {1, mps - 15, mps - 12, mps - 11, 2 * mps - 12, 524288, 524289};
	for (std::size_t length : lengths) {
		const std::string reply = Pattern(length);
		// The lambda refers to this pass's reply; ExpectInStep installs another responder before
		// that string is destroyed.
		device.respond = [&](const std::string &) { return std::optional<std::string>(reply); };
		const Exchange exchange = Query("DATA?");
		ASSERT_TRUE(exchange.read) << length;
		// Compared as a flag: a failure must not print half a megabyte.
		EXPECT_TRUE(exchange.reply == reply.substr(0, UsbtmcSession::kMaxReply)) << length;
		ExpectInStep();
	}
	EXPECT_EQ(device.requests, Strings{});  // never needed a recovery
}

TEST_P(SessionTest, TooLongReplyIsDrainedToItsEnd)
{
	device.respond = [](const std::string &) { return Pattern(524288 + 1000); };
	const Exchange exchange = Query("DATA?");
	ASSERT_TRUE(exchange.read);
	// The 1000 surplus bytes are dropped and the read still succeeds, with the buffer full.
	EXPECT_TRUE(exchange.reply == Pattern(524288));
	// The first request asks for the whole buffer; the second drains the rest.
	ASSERT_EQ(device.bulkOut.size(), 3u);
	EXPECT_EQ(device.bulkOut[2][0], 0x02);
	ExpectInStep();
}

TEST_P(SessionTest, ContinuationWithoutEndOfMessage)
{
	// At most 10 payload bytes fit in a transfer, so the reply needs three, and the session must
	// go on asking until the end of the message.
	device.maxTransferPayload = 10;
	device.respond = [](const std::string &) { return std::string("0123456789abcdefghij-end\n"); };
	const Exchange exchange = Query("LONG?");
	ASSERT_TRUE(exchange.read);
	EXPECT_EQ(exchange.reply, "0123456789abcdefghij-end\n");
	// Command, then one request per transfer: 10 + 10 + 6 bytes, tags 2, 3, 4,
	// the later ones asking for what is left of the buffer.
	ASSERT_EQ(device.bulkOut.size(), 4u);
	// Tag 3 with its complement 0xFC, then 0x0007FFF6 = 524278, low byte first.
	EXPECT_EQ((Bytes(device.bulkOut[2].begin(), device.bulkOut[2].begin() + 8)),
	          (Bytes{0x02, 0x03, 0xFC, 0x00, 0xF6, 0xFF, 0x07, 0x00}));  // 524288 - 10
	EXPECT_EQ(device.bulkOut[3][1], 0x04);
}

TEST_P(SessionTest, StaleZeroLengthPacketIsSkipped)
{
	device.staleZeroLengthPacket = true;
	const Exchange exchange = Query("A?");
	EXPECT_TRUE(exchange.read);
	EXPECT_EQ(exchange.reply, "reply to A?\n");
	// Skipping the packet must not cost an abort or a clear.
	EXPECT_EQ(device.requests, Strings{});
}

// One fault and what the session should make of it. The arrange member is a plain function
// pointer, so its lambdas cannot capture anything.
struct Misbehaviour {
	const char *what;
	void (*arrange)(FakeUsbtmcDevice &);
	bool written;
	bool read;
	Strings recovery;  // control requests the session made to recover; tag 2 is the reply request's
};

// The recovery lists are compared whole and in order, so they also show where recovery stops: a
// stall needs only its halt cleared, a refused abort leads to the clear, and a refused clear to
// the reset.
const Misbehaviour kMisbehaviours[] = {
        {"silent device: the read times out and is aborted",
         [](FakeUsbtmcDevice &d) { d.respond = [](const std::string &) { return std::optional<std::string>(); }; },
         true,
         false,
         {"INITIATE_ABORT_BULK_IN value=2 index=130", "CHECK_ABORT_BULK_IN_STATUS value=0 index=130"}},
        {"wrong bTag: the reply is dropped",
         [](FakeUsbtmcDevice &d) { d.wrongTag = true; },
         true,
         false,
         {"INITIATE_ABORT_BULK_IN value=2 index=130"}},
        {"wrong MsgID",
         [](FakeUsbtmcDevice &d) { d.wrongMsgId = true; },
         true,
         false,
         {"INITIATE_ABORT_BULK_IN value=2 index=130"}},
        {"more than asked for",
         [](FakeUsbtmcDevice &d) {
	         // 600000 bytes exceed the 524288 asked for in a single transfer, so the read fails; a
	         // long reply that keeps to the size asked for is merely cut.
	         d.ignoreAskedSize = true;
	         d.respond = [](const std::string &) { return Pattern(600000); };
         },
         true,
         false,
         {"INITIATE_ABORT_BULK_IN value=2 index=130", "CHECK_ABORT_BULK_IN_STATUS value=0 index=130"}},
        {"Bulk-IN stall is cleared",
         [](FakeUsbtmcDevice &d) { d.stallBulkIn = true; },
         true,
         false,
         {"CLEAR_HALT bulk-in"}},
        {"Bulk-OUT stall is cleared",
         [](FakeUsbtmcDevice &d) { d.stallBulkOut = true; },
         false,
         false,
         {"CLEAR_HALT bulk-out"}},
        {"abort refused: the device is cleared",
         [](FakeUsbtmcDevice &d) {
	         d.respond = [](const std::string &) { return std::optional<std::string>(); };
	         d.abortStatus = usbtmc::kStatusTransferNotInProgress;
         },
         true,
         false,
         {"INITIATE_ABORT_BULK_IN value=2 index=130", "INITIATE_CLEAR value=0 index=0",
          "CHECK_CLEAR_STATUS value=0 index=0", "CLEAR_HALT bulk-out"}},
        {"abort and clear refused: the device is reset",
         [](FakeUsbtmcDevice &d) {
	         d.respond = [](const std::string &) { return std::optional<std::string>(); };
	         d.abortStatus = usbtmc::kStatusSplitNotInProgress;
	         d.clearStatus = usbtmc::kStatusFailed;
         },
         true,
         false,
         {"INITIATE_ABORT_BULK_IN value=2 index=130", "INITIATE_CLEAR value=0 index=0", "RESET"}},
};

TEST_P(SessionTest, RecoversFromMisbehaviourAndStaysInStep)
{
	for (const Misbehaviour &m : kMisbehaviours) {
		// A new device and session for each row, so that the request list starts empty and the
		// reply request carries tag 2 again.
		FakeUsbtmcDevice fresh(GetParam());
		UsbtmcSession freshSession(fresh, kTimeouts);
		m.arrange(fresh);
		const std::string command = "Q?";
		bool written = freshSession.WriteCommand(reinterpret_cast<const unsigned char *>(command.data()), 2);
		bool read = false;
		if (written && freshSession.RequestReply()) {
			int length = 0;
			read = freshSession.ReadReply(buffer.get(), length);
		}
		EXPECT_EQ(written, m.written) << m.what;
		EXPECT_EQ(read, m.read) << m.what;
		// Checked before the next query, which could add requests of its own.
		EXPECT_EQ(fresh.requests, m.recovery) << m.what;

		// Then a normal device answers the next query, in step.
		fresh.respond = [](const std::string &c) { return "reply to " + c + "\n"; };
		// Only the abort and clear answers are put back here; flags such as wrongTag are not
		// touched.
		fresh.abortStatus = fresh.clearStatus = 0;
		const std::string idn = "*IDN?";
		ASSERT_TRUE(freshSession.WriteCommand(reinterpret_cast<const unsigned char *>(idn.data()), 5))
		        << m.what;
		ASSERT_TRUE(freshSession.RequestReply()) << m.what;
		int length = 0;
		ASSERT_TRUE(freshSession.ReadReply(buffer.get(), length)) << m.what;
		EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.get()), static_cast<std::size_t>(length)),
		          "reply to *IDN?\n")
		        << m.what;
	}
}

TEST_P(SessionTest, UnpluggedDeviceIsGivenUpWithoutRecovery)
{
	EXPECT_FALSE(session.DeviceGone());
	ASSERT_TRUE(Query("A?").read);
	device.unplugged = true;
	const Exchange exchange = Query("B?");
	EXPECT_FALSE(exchange.written);
	EXPECT_TRUE(session.DeviceGone());  // the library closes it and looks for it again
	// Once the device is gone, no abort, clear or reset is attempted.
	EXPECT_EQ(device.requests, Strings{});
}

TEST_P(SessionTest, TagWrapsAndIsNeverZero)
{
	std::vector<int> tags;
	// Each query uses two tags, so 300 of them use 600 and pass the wrap twice: index 254 carries
	// 255, index 255 carries 1.
	for (int i = 0; i < 300; ++i) {
		const Exchange exchange = Query("N?");
		ASSERT_TRUE(exchange.read) << i;
	}
	for (const Bytes &message : device.bulkOut) {
		tags.push_back(message[1]);
		// The cast is needed because ~ works on an int and would give a negative number.
		ASSERT_EQ(message[2], static_cast<unsigned char>(~message[1]));
	}
	ASSERT_EQ(tags.size(), 600u);
	for (std::size_t i = 0; i < tags.size(); ++i)
		EXPECT_EQ(tags[i], static_cast<int>(i % 255) + 1) << i;
}

TEST_P(SessionTest, ReadWithoutRequestFails)
{
	int length = 7;
	EXPECT_FALSE(session.ReadReply(buffer.get(), length));
	// The refused call leaves length alone and, as the next check shows, reads nothing from the
	// device.
	EXPECT_EQ(length, 7);
	EXPECT_EQ(device.bulkInReads, 0);
	// A request is good for one read only.
	Query("A?");
	EXPECT_FALSE(session.ReadReply(buffer.get(), length));
}

TEST_P(SessionTest, VendorReadClearsAndFills)
{
	unsigned char data[8];
	// The filler tells cleared bytes from untouched ones: of the 6 asked for, 4 arrive and 2 are
	// zeroed, while the last 2 lie beyond the length and keep 0xEE.
	std::memset(data, 0xEE, sizeof data);
	EXPECT_EQ(session.VendorRead(9, 0, 0, 6, data), 4);
	EXPECT_EQ(Bytes(data, data + 8), (Bytes{0x11, 0x22, 0x33, 0x44, 0, 0, 0xEE, 0xEE}));
	EXPECT_EQ(session.VendorRead(8, 1, 2, 4, data), 0);  // the device stalls other requests
	EXPECT_EQ(device.requests, (Strings{"VENDOR value=0 index=0 request=9", "VENDOR value=1 index=2 request=8"}));
	EXPECT_EQ(session.VendorRead(9, 0, 0, -1, data), 0);
}

}  // namespace
