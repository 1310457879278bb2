// The USBTMC session on the device model of tests/usbtmc_model: the message
// exchange, the class requests and the wire trace.
#include "session_test_support.h"

#include "tracing_transport.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

using namespace session_test;

class ExchangeTest : public SessionTest {};
INSTANTIATE_TEST_SUITE_P(MaxPacketSize, ExchangeTest, testing::Values(64, 512));

TEST_P(ExchangeTest, CommandAndRequestHeadersFollowTheClassLayout)
{
	const Exchange exchange = textbook.Query("*IDN?");
	ASSERT_TRUE(exchange.read);
	ASSERT_EQ(transport.bulkOut.size(), 2u);
	// MsgID 1, bTag 1, ~bTag, 0, TransferSize 5 (LE), EOM, 3 reserved, data, padding to 4.
	EXPECT_EQ(transport.bulkOut[0], (Bytes{0x01, 0x01, 0xFE, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00,
	                                       0x00, 0x00, '*',  'I',  'D',  'N',  '?',  0x00, 0x00, 0x00}));
	// MsgID 2, bTag 2, ~bTag, 0, TransferSize 524288 = 0x00080000 (LE), no TermChar.
	EXPECT_EQ(transport.bulkOut[1],
	          (Bytes{0x02, 0x02, 0xFD, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}));
	EXPECT_EQ(exchange.reply, Reply("*IDN?"));
	// A short answer costs one read of one packet.
	EXPECT_EQ(transport.bulkInLengths, (std::vector<std::size_t>{GetParam()}));
}

TEST_P(ExchangeTest, PaddingFollowsTheCommandLength)
{
	// Where each length comes from: 12 header bytes plus the command,
	// rounded up to a multiple of 4.
	const std::size_t expected[][2] = {{1, 16}, {2, 16}, {3, 16}, {4, 16}, {5, 20}, {6, 20}, {7, 20}, {8, 20}};
	for (const auto &[length, sent] : expected) {
		transport.bulkOut.clear();
		ASSERT_TRUE(textbook.Command(std::string(length, 'c')));
		ASSERT_EQ(transport.bulkOut.size(), 1u);
		EXPECT_EQ(transport.bulkOut[0].size(), sent) << length;
	}
}

TEST_P(ExchangeTest, EmptyCommandSendsNothing)
{
	EXPECT_TRUE(textbook.session.WriteMessage(nullptr, 0));
	EXPECT_TRUE(transport.bulkOut.empty());
	EXPECT_FALSE(textbook.session.WriteMessage(nullptr, 3));
	EXPECT_FALSE(textbook.session.WriteMessage(reinterpret_cast<const unsigned char *>("x"), -1));
}

TEST_P(ExchangeTest, ReplyLengthsAroundPacketBoundaries)
{
	const std::size_t mps = GetParam();
	// 1 to 4: every count of alignment bytes; mps-12: header and data fill
	// one packet exactly, so a ZLP follows; mps-15: the same after three
	// alignment bytes, or one packet less three bytes where none come.
	const std::size_t lengths[] = {1, 2, 3, 4, mps - 15, mps - 12, mps - 11, 2 * mps - 12, 524288, 524289};
	// Devices that send no alignment bytes, or take no command until the
	// ZLP after a full last packet is read, are served as fast as a textbook
	// one: no read waits for its timeout.
	for (Personality personality : {Personality::Textbook, Personality::NoAlignmentBytes,
	                                Personality::OutArmedAfterWholeReply, Personality::SmallDeviceStack}) {
		ModelSession b(personality, mps);
		for (std::size_t length : lengths) {
			const std::string what =
			        std::string(PersonalityName(personality)) + ", " + std::to_string(length);
			const std::string reply = Pattern(length);
			b.instrument.respond = [&](const std::string &) { return std::optional<std::string>(reply); };
			const Exchange exchange = b.Query("DATA?");
			ASSERT_TRUE(exchange.read) << what;
			// Compared as a flag: a failure must not print half a megabyte.
			EXPECT_TRUE(exchange.reply == reply.substr(0, UsbtmcSession::kMaxReply)) << what;
			EXPECT_LT(exchange.longestCallMs, kTransferMs) << what;
			ExpectInStep(b, what);
		}
		EXPECT_EQ(b.model.log.size(), 2 * std::size(lengths));  // the commands only: never a recovery
	}
}

TEST_P(ExchangeTest, TooLongReplyIsDrainedToItsEnd)
{
	textbook.instrument.respond = [](const std::string &) {
		return std::optional<std::string>(Pattern(524288 + 1000));
	};
	const Exchange exchange = textbook.Query("DATA?");
	ASSERT_TRUE(exchange.read);
	EXPECT_TRUE(exchange.reply == Pattern(524288));
	// The first request asks for the whole buffer; the second drains the rest.
	ASSERT_EQ(transport.bulkOut.size(), 3u);
	EXPECT_EQ(transport.bulkOut[2][0], 0x02);
	ExpectInStep(textbook, "drained");
}

TEST_P(ExchangeTest, ContinuationAsksForWhatIsLeftOfTheBuffer)
{
	ModelSession capped(Personality::TransferSizeCapped, GetParam());
	capped.instrument.respond = [](const std::string &) { return std::optional<std::string>(Pattern(700)); };
	const Exchange exchange = capped.Query("LONG?");
	ASSERT_TRUE(exchange.read);
	EXPECT_TRUE(exchange.reply == Pattern(700));
	// Command, then one request per transfer of 300, 300 and 100 bytes,
	// tags 2, 3, 4, the later ones asking for what is left of the buffer.
	ASSERT_EQ(capped.transport.bulkOut.size(), 4u);
	EXPECT_EQ((Bytes(capped.transport.bulkOut[2].begin(), capped.transport.bulkOut[2].begin() + 8)),
	          (Bytes{0x02, 0x03, 0xFC, 0x00, 0xD4, 0xFE, 0x07, 0x00}));  // 524288 - 300 = 0x7FED4
	EXPECT_EQ(capped.transport.bulkOut[3][1], 0x04);
}

TEST_P(ExchangeTest, SurplusBytesAreDroppedWhereverTheyEnd)
{
	const std::size_t mps = GetParam();
	// Where each length comes from: mps-16 makes the transfer end 4 bytes
	// before a packet boundary, so the surplus crosses it; mps-12 ends it on
	// the boundary; the others end mid-packet.
	const std::size_t lengths[] = {1, mps - 16, mps - 12, 2 * mps - 16, 300000};
	for (std::size_t length : lengths) {
		ModelSession surplus(Personality::SurplusBytesAfterTransfer, mps);
		surplus.instrument.respond = [&](const std::string &) {
			return std::optional<std::string>(Pattern(length));
		};
		const Exchange exchange = surplus.Query("DATA?");
		ASSERT_TRUE(exchange.read) << length;
		EXPECT_TRUE(exchange.reply == Pattern(length)) << length;
		ExpectInStep(surplus, std::to_string(length));
		EXPECT_EQ(surplus.model.log.size(), 2u) << length;  // the commands only: never a recovery
	}
}

TEST_P(ExchangeTest, ShortControlAnswersAreActedOnByTheirStatus)
{
	ModelSession shortAnswers(Personality::ShortControlAnswers, GetParam());
	shortAnswers.model.nakNextBulkOut = true;
	EXPECT_FALSE(shortAnswers.Command("*RST"));
	shortAnswers.instrument.respond = [](const std::string &) { return std::optional<std::string>(); };
	EXPECT_FALSE(shortAnswers.Query("Q?").read);
	EXPECT_EQ(shortAnswers.model.log,
	          (Strings{"INITIATE_ABORT_BULK_OUT tag 1", "CHECK_ABORT_BULK_OUT_STATUS", "CLEAR_HALT bulk-out",
	                   "command \"Q?\"", "INITIATE_ABORT_BULK_IN tag 3", "CHECK_ABORT_BULK_IN_STATUS"}));
	ExpectInStep(shortAnswers, "after short answers");
}

TEST_P(ExchangeTest, LongCommandToA64BytePacketHighSpeedDeviceGoesOnePacketATransfer)
{
	ModelSession sixtyFour(Personality::SixtyFourBytePacketsAtHighSpeed, GetParam());
	// 12 + 116 = 128 bytes: two full packets, so a zero-length packet ends it.
	const std::string command = ":DISP:TEXT \"" + std::string(103, 'x') + "\"";
	ASSERT_EQ(command.size(), 116u);
	ASSERT_TRUE(sixtyFour.Command(command));
	std::vector<std::size_t> pieces;
	for (const Bytes &transfer : sixtyFour.transport.bulkOut)
		pieces.push_back(transfer.size());
	EXPECT_EQ(pieces, (std::vector<std::size_t>{64, 64, 0}));
	EXPECT_EQ(sixtyFour.model.log, Strings{"command \"" + command + "\""});
	ExpectInStep(sixtyFour, "after a long command");

	// A textbook device takes the whole transfer at once.
	ModelSession wholeTransfer(Personality::Textbook, GetParam());
	ASSERT_TRUE(wholeTransfer.Command(command));
	ASSERT_EQ(wholeTransfer.transport.bulkOut.size(), 1u);
}

// Faults injected into one reply of a textbook device, and the recovery each

TEST_P(ExchangeTest, StaleTransfersAreSkippedWhateverTheyClaim)
{
	const std::size_t mps = GetParam();
	// mps - 12: the stale transfer fills its last packet; a device that
	// sends no ZLP after it has the answer to our request right behind it.
	for (Personality personality : {Personality::Textbook, Personality::NoShortPacketAtBoundary})
		for (std::size_t size : {std::size_t{5}, mps - 12, std::size_t{600000}, std::size_t{2000000}}) {
			for (std::uint8_t tag : {std::uint8_t{7}, std::uint8_t{1}, std::uint8_t{200}}) {
				const std::string what = std::string(PersonalityName(personality)) + ", " +
				        std::to_string(size) + " bytes, bTag " + std::to_string(tag);
				ModelSession b(personality, mps);
				b.model.QueueStaleTransfer(tag, size);
				const Exchange first = b.Query("*IDN?");
				EXPECT_TRUE(first.read) << what;
				EXPECT_EQ(first.reply, Reply("*IDN?")) << what;
				EXPECT_EQ(b.model.log.size(), 1u) << what;  // no recovery
			}
		}
	// The reply a slow device sends after its abort said FAILED, larger
	// than the buffer: the query after it is answered in step.
	ModelSession late(Personality::AnswersLateAfterFailedAbort, mps);
	late.instrument.respond = [](const std::string &) { return std::optional<std::string>(Pattern(600000)); };
	EXPECT_FALSE(late.Query("DATA?").read);
	ExpectInStep(late, "after a late reply of 600,000 bytes");
}

// At open: a reply an earlier program left unread is skipped (on a device
// that takes no command while it waits, when it refuses the first one), and
// a halt left on Bulk-IN is cleared, so that the first query is answered at
// once. Open itself waits for nothing: a one-shot session pays no look.
TEST_P(ExchangeTest, OpenLeavesNothingOfAnEarlierProgramForTheFirstQuery)
{
	struct Left {
		const char *what;
		void (*leave)(UsbtmcDeviceModel &);
		Strings log;
	};
	const Left rows[] = {
	        {"a reply",
	         [](UsbtmcDeviceModel &m) { m.QueueStaleTransfer(UsbtmcDeviceModel::kStaleReplyTag, 100); },
	         {"command \"*IDN?\""}},
	        {"a halt on Bulk-IN",
	         [](UsbtmcDeviceModel &m) { m.HaltBulkIn(); },
	         {"CLEAR_HALT bulk-in", "command \"*IDN?\""}},
	        {"nothing", [](UsbtmcDeviceModel &) {}, {"command \"*IDN?\""}},
	};
	for (const Left &row : rows) {
		ModelSession b(Personality::SmallDeviceStack, GetParam());
		row.leave(b.model);
		const std::uint64_t opened = b.transport.NowMs();
		b.session.SkipLeftReplies();
		EXPECT_LE(b.transport.NowMs() - opened, 1u) << row.what;  // a request or two, no wait
		const Exchange first = b.Query("*IDN?");
		EXPECT_TRUE(first.read) << row.what;
		EXPECT_EQ(first.reply, Reply("*IDN?")) << row.what;
		EXPECT_LT(first.readMs, kTransferMs) << row.what;
		EXPECT_EQ(b.model.log, row.log) << row.what;
	}
}

// A device that takes no command until its Bulk-IN is empty, with a reply
// an earlier program left unread: its first command times out, the abort
// answers FAILED, and only the clear frees it.

// A query never answered: nothing at all heard, whether or not the device
// ends the aborted transfer with a ZLP (that ZLP is no part of a reply);
// a reply cut short is something heard.
TEST_P(ExchangeTest, WhatTheDeviceSentIsToldFromWhatItSentForTheAbort)
{
	for (const bool zlp : {false, true}) {
		ModelSession b(Personality::Textbook, GetParam());
		b.model.zlpAfterAbort = zlp;
		b.instrument.respond = [](const std::string &) { return std::optional<std::string>(); };
		EXPECT_FALSE(b.Query("BOGUS?").read);
		EXPECT_EQ(b.session.LastFailure().cause, SessionFailure::Cause::Timeout);
		EXPECT_FALSE(b.session.LastFailure().heard) << (zlp ? "with a ZLP after the abort" : "without");
		ExpectInStep(b, "after the abort");
	}
}

// A firmware whose replies carry the bTag of the command just sent: each is
// taken as the answer, said once; a reply with any other wrong bTag is
// still stale, never an answer.
TEST_P(ExchangeTest, RepliesWithTheCommandsBTagAreAnswers)
{
	ModelSession b(Personality::CommandBtagReplies, GetParam());
	for (int i = 0; i < 3; ++i) {
		const Exchange exchange = b.Query("*IDN?");
		EXPECT_TRUE(exchange.read) << i;
		EXPECT_EQ(exchange.reply, Reply("*IDN?")) << i;
		// At once; the first, at open, after a look that tells it from a
		// reply an earlier program left.
		EXPECT_LT(exchange.readMs, i == 0 ? UsbtmcTimeouts::kLeftReplyQuietMs + 10 : 10u) << i;
		EXPECT_EQ(b.session.TakeNotice(), i == 0 ? std::optional(SessionNotice::CommandTag) : std::nullopt);
	}
	b.model.wrongTagNext = true;
	EXPECT_FALSE(b.Query("*IDN?").read);
	ExpectInStep(b, "after a reply with another bTag");
}

// A firmware that sends its replies without a header, each with the twelve
// bytes its receive buffer begins with: shown as it came, at once, said
// once, with no abort, clear or reset; and the answer it sends to a
// command is taken off before the next message, so that the next query's
// reply is its own. (Once a device has sent a header, bytes without one
// are stale, as ever: SurplusBytesAreDroppedWhereverTheyEnd.)
TEST_P(ExchangeTest, RepliesWithoutAHeaderAreShownAsTheyCame)
{
	ModelSession b(Personality::HeaderlessReplies, GetParam());
	const auto commandHeader = [](std::uint8_t tag, std::size_t size) {
		unsigned char header[usbtmc::kHeaderSize];
		usbtmc::Header h;
		h.msgId = usbtmc::kDevDepMsgOut;
		h.tag = tag;
		h.transferSize = static_cast<std::uint32_t>(size);
		h.attributes = usbtmc::kAttributeEom;
		usbtmc::EncodeHeader(h, header);
		return std::string(reinterpret_cast<const char *>(header), sizeof header);
	};
	Exchange first = b.Query("*IDN?");
	EXPECT_TRUE(first.read);
	EXPECT_EQ(first.reply, Reply("*IDN?") + commandHeader(1, 5));
	EXPECT_LT(first.longestCallMs, 100u);  // no wait of T
	EXPECT_EQ(b.session.TakeNotice(), std::optional(SessionNotice::NoHeader));
	EXPECT_TRUE(b.Command(":CHAN1:SCAL 2"));
	const Exchange next = b.Query("Q?");
	EXPECT_EQ(next.reply, Reply("Q?") + commandHeader(4, 2));  // its own, not the command's answer
	EXPECT_EQ(b.session.TakeNotice(), std::nullopt);
	for (const std::string &line : b.model.log)
		EXPECT_FALSE(line.starts_with("INITIATE") || line == "RESET") << line;
}

TEST_P(ExchangeTest, TagWrapsAndIsNeverZero)
{
	std::vector<int> tags;
	for (int i = 0; i < 300; ++i) {
		const Exchange exchange = textbook.Query("N?");
		ASSERT_TRUE(exchange.read) << i;
	}
	for (const Bytes &message : transport.bulkOut) {
		tags.push_back(message[1]);
		ASSERT_EQ(message[2], static_cast<unsigned char>(~message[1]));
	}
	ASSERT_EQ(tags.size(), 600u);
	for (std::size_t i = 0; i < tags.size(); ++i)
		EXPECT_EQ(tags[i], static_cast<int>(i % 255) + 1) << i;
}

TEST_P(ExchangeTest, ReadWithoutRequestFails)
{
	int length = 7;
	EXPECT_FALSE(textbook.session.ReadMessage(textbook.buffer.get(), length));
	EXPECT_EQ(length, 7);
	EXPECT_TRUE(transport.bulkInLengths.empty());  // no Bulk-IN read at all
	// A request is good for one read only.
	textbook.Query("A?");
	EXPECT_FALSE(textbook.session.ReadMessage(textbook.buffer.get(), length));
}

TEST_P(ExchangeTest, VendorReadClearsAndFills)
{
	unsigned char data[8];
	std::memset(data, 0xEE, sizeof data);
	EXPECT_EQ(textbook.session.VendorRead(9, 0, 0, 6, data), 4);
	EXPECT_EQ(Bytes(data, data + 8), (Bytes{0x11, 0x22, 0x33, 0x44, 0, 0, 0xEE, 0xEE}));
	EXPECT_EQ(textbook.session.VendorRead(8, 1, 2, 4, data), 0);  // the device stalls other requests
	EXPECT_EQ(textbook.session.VendorRead(9, 0, 0, -1, data), 0);
	// Longer than a control transfer that the backends take: refused plainly
	// before anything is sent, as it would fail on Windows.
	std::vector<unsigned char> large(UsbtmcSession::kLongestVendorRead + 1, 0xEE);
	EXPECT_EQ(textbook.session.VendorRead(9, 0, 0, static_cast<int>(large.size()), large.data()), 0);
	EXPECT_EQ(textbook.session.LastFailure().cause, SessionFailure::Cause::TooLong);
	EXPECT_EQ(textbook.session.VendorRead(9, 0, 0, UsbtmcSession::kLongestVendorRead, large.data()), 4);
}

// The class requests of the textbook tools, on the device model: what each
// sends and what the device makes of it.
TEST_P(ExchangeTest, CapabilitiesSayWhatTheDeviceTakes)
{
	usbtmc::Capabilities all;
	ASSERT_TRUE(textbook.session.GetCapabilities(all).ok);
	EXPECT_EQ(all.usbtmcVersion, 0x0100);
	EXPECT_EQ(all.usb488Version, 0x0100);
	EXPECT_TRUE(all.indicatorPulse && all.usb488 && all.usb4882 && all.renGtlLlo && all.trigger && all.scpi &&
	            all.sr1 && all.rl1 && all.dt1);
	EXPECT_FALSE(all.talkOnly || all.listenOnly || all.termChar);

	ModelSession lacking(Personality::Textbook, GetParam());
	lacking.model.lacks = UsbtmcDeviceModel::kLacksRenControl | UsbtmcDeviceModel::kLacksTrigger |
	        UsbtmcDeviceModel::kLacksIndicatorPulse;
	usbtmc::Capabilities some;
	ASSERT_TRUE(lacking.session.GetCapabilities(some).ok);
	EXPECT_TRUE(some.usb488 && some.usb4882);
	EXPECT_FALSE(some.indicatorPulse || some.renGtlLlo || some.trigger);

	ModelSession plain(Personality::Textbook, GetParam());
	plain.model.lacks = UsbtmcDeviceModel::kLacksUsb488;
	usbtmc::Capabilities usbtmcOnly;
	ASSERT_TRUE(plain.session.GetCapabilities(usbtmcOnly).ok);
	EXPECT_FALSE(usbtmcOnly.usb488 || usbtmcOnly.scpi);
	EXPECT_TRUE(usbtmcOnly.indicatorPulse);
}

TEST_P(ExchangeTest, StatusByteByInterruptInOrInTheControlAnswer)
{
	const struct {
		const char *way;
		unsigned lacks;
		std::size_t notificationBytes;
	} ways[] = {
	        {"a notification of two bytes", 0, 2},
	        // The packet filled: a read of two bytes would overflow.
	        {"a notification padded to the whole packet", 0, UsbtmcDeviceModel::kInterruptInMaxPacket},
	        {"the control answer", UsbtmcDeviceModel::kLacksInterruptIn, 2},
	};
	for (const auto &way : ways) {
		ModelSession b(Personality::Textbook, GetParam());
		b.model.lacks = way.lacks;
		b.model.notificationBytes = way.notificationBytes;
		// bTags run from 2 to 127 and round again.
		for (int i = 0; i < 130; ++i) {
			std::uint8_t statusByte = 0;
			ASSERT_TRUE(b.session.ReadStatusByte(statusByte).ok) << way.way << " " << i;
			EXPECT_EQ(statusByte, 0x11);  // the instrument's first status byte
		}
		EXPECT_EQ(b.model.log.front(), "READ_STATUS_BYTE tag 2");
		EXPECT_EQ(b.model.log[125], "READ_STATUS_BYTE tag 127");
		EXPECT_EQ(b.model.log[126], "READ_STATUS_BYTE tag 2");
		ExpectInStep(b, "after the status byte");
	}
	// A plain USBTMC interface has no READ_STATUS_BYTE: it stalls it.
	ModelSession plain(Personality::Textbook, GetParam());
	plain.model.lacks = UsbtmcDeviceModel::kLacksUsb488;
	std::uint8_t statusByte = 0;
	const UsbtmcSession::RequestResult refused = plain.session.ReadStatusByte(statusByte);
	EXPECT_FALSE(refused.ok);
	EXPECT_EQ(refused.transfer, UsbStatus::Stall);
	EXPECT_STREQ(refused.step, "READ_STATUS_BYTE");
}

TEST_P(ExchangeTest, RemoteLocalLockoutTriggerAndPulse)
{
	using namespace usbtmc;
	UsbtmcSession &s = textbook.session;
	EXPECT_TRUE(s.StatusRequest(kRenControl, 1).ok);
	EXPECT_EQ(device.FrontPanel(), "local");  // REN alone: remote at the next message
	ASSERT_TRUE(textbook.Query("*IDN?").read);
	EXPECT_EQ(device.FrontPanel(), "remote");
	EXPECT_TRUE(s.StatusRequest(kLocalLockout, 0).ok);
	EXPECT_EQ(device.FrontPanel(), "remote with lockout");
	EXPECT_TRUE(s.StatusRequest(kGoToLocal, 0).ok);
	EXPECT_EQ(device.FrontPanel(), "local with lockout");
	EXPECT_TRUE(s.StatusRequest(kRenControl, 0).ok);
	EXPECT_EQ(device.FrontPanel(), "local");
	EXPECT_TRUE(s.Trigger().ok);
	EXPECT_TRUE(s.StatusRequest(kIndicatorPulse, 0).ok);
	EXPECT_EQ(device.log,
	          (Strings{"REN_CONTROL 1", "front panel: remote", "command \"*IDN?\"", "LOCAL_LOCKOUT",
	                   "front panel: remote with lockout", "GO_TO_LOCAL", "front panel: local with lockout",
	                   "REN_CONTROL 0", "front panel: local", "TRIGGER", "INDICATOR_PULSE"}));
	// TRIGGER is a header alone, with the next bTag (after *IDN? and its request).
	EXPECT_EQ(transport.bulkOut.back(), (Bytes{0x80, 0x03, 0xFC, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
	ExpectInStep(textbook, "after the requests");
}

// The wire trace of a query that a device answers only after the host gave
// up: the request, the timeout, the abort and its answer, the late reply
// skipped by the next query.
TEST(WireTrace, ShowsEachTransferAndEachRecoveryStep)
{
	ProgrammableReplies instrument;
	UsbtmcDeviceModel model(instrument, Personality::AnswersLateAfterFailedAbort, 512);
	FakeUsbtmcTransport fake(model);
	std::FILE *file = std::tmpfile();
	ASSERT_NE(file, nullptr);
	std::string trace;
	{
		// The trace closes its own descriptor: the file is read while it is open.
		TracingTransport traced(fake, std::make_unique<TraceFile>(dup(fileno(file))), TracedDevice{});
		UsbtmcSession session(traced, fake, kTimeouts);
		for (const std::string command : {"Q1?", "Q2?"}) {
			ASSERT_TRUE(session.WriteMessage(reinterpret_cast<const unsigned char *>(command.data()), 3));
			ASSERT_TRUE(session.RequestMessage());
			unsigned char reply[64];
			int length = 0;
			EXPECT_EQ(session.ReadMessage(reply, length), command == "Q2?");
		}
		std::rewind(file);
		char line[512];
		while (std::fgets(line, sizeof line, file) != nullptr)
			trace += line;
	}
	std::vector<std::string> events;  // each line without its time
	for (std::size_t at = 0; at < trace.size();) {
		const std::size_t end = trace.find('\n', at);
		std::string line = trace.substr(at, end - at);
		at = end + 1;
		if (line.ends_with('\r'))
			line.pop_back();  // the trace's lines end in CR LF on Windows
		if (line.starts_with("t="))
			line = line.substr(line.find(' ') + 1);
		events.push_back(line);
	}
	// Long lines, each split in two literals.
	// NOLINTBEGIN(bugprone-suspicious-missing-comma)
	const std::vector<std::string> expected = {
	        "# instrument-console wire trace: device opened; interface 0, Bulk-OUT 0x01, Bulk-IN 0x82, packets "
	        "512/512, high speed, USB488, configuration 1, interrupt-IN 0x83/8",
	        "# device 0000:0000 manufacturer \"\" product \"\" serial \"\"",
	        "OUT ep=0x01 len=16/16 done msg=DEV_DEP_MSG_OUT tag=1 size=3 eom=1 bytes=01 01 FE 00 03 00 00 00 01 00 "
	        "00 "
	        "00 51 31 3F 00",
	        "OUT ep=0x01 len=12/12 done msg=REQUEST_DEV_DEP_MSG_IN tag=2 size=524288 eom=0 bytes=02 02 FD 00 00 00 "
	        "08 "
	        "00 00 00 00 00",
	        "IN ep=0x82 len=0/512 timeout",
	        "CTRL INITIATE_ABORT_BULK_IN type=0xA2 value=2 index=0x82 len=2/2 done bytes=80 02",
	        "IN ep=0x82 len=0/525312 timeout",
	        "OUT ep=0x01 len=16/16 done msg=DEV_DEP_MSG_OUT tag=3 size=3 eom=1 bytes=01 03 FC 00 03 00 00 00 01 00 "
	        "00 "
	        "00 51 32 3F 00",
	        "OUT ep=0x01 len=12/12 done msg=REQUEST_DEV_DEP_MSG_IN tag=4 size=524288 eom=0 bytes=02 04 FB 00 00 00 "
	        "08 "
	        "00 00 00 00 00",
	        "IN ep=0x82 len=28/512 short msg=DEV_DEP_MSG_IN tag=2 size=13 eom=1 bytes=02 02 FD 00 0D 00 00 00 01 "
	        "00 00 00 72 65 70 6C 79 20 74 6F 20 51 31 3F 0A 00 00 00",
	        "IN ep=0x82 len=28/512 short msg=DEV_DEP_MSG_IN tag=4 size=13 eom=1 bytes=02 04 FB 00 0D 00 00 00 01 "
	        "00 00 00 72 65 70 6C 79 20 74 6F 20 51 32 3F 0A 00 00 00",
	};
	// NOLINTEND(bugprone-suspicious-missing-comma)
	EXPECT_EQ(events, expected);
}

}  // namespace
