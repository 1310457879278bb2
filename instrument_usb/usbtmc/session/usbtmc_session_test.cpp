// The USBTMC session on the device model of tests/usbtmc_model, through its
// packet-level fake transport, in virtual time.
#include "usbtmc_session.h"

#include "fake_usbtmc_transport.h"
#include "one_reply_instrument.h"
#include "tracing_transport.h"
#include "usbtmc_device_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;

constexpr unsigned kTransferMs = 5000;
constexpr UsbtmcTimeouts kTimeouts = {kTransferMs, 1000, 10};
// The budget: no call past 3 T + 1 s; a query never answered fails within
// T + 1 s. The few microframes of the last requests are the slack.
constexpr std::uint64_t kBusSlackMs = 5;
constexpr std::uint64_t kCallBudgetMs = 3 * kTransferMs + 1000 + kBusSlackMs;
constexpr std::uint64_t kSilentQueryBudgetMs = kTransferMs + 1000 + kBusSlackMs;

std::string Pattern(std::size_t size)
{
	std::string text(size, '\0');
	for (std::size_t i = 0; i < size; ++i)
		text[i] = static_cast<char>(i * 7 + i / 256);
	return text;
}

std::string Reply(const std::string &command)
{
	return "reply to " + command + "\n";
}

// Answers every command with `respond`'s text (none: silent).
class ProgrammableReplies : public OneReplyInstrument {
public:
	std::function<std::optional<std::string>(const std::string &)> respond = [](const std::string &command) {
		return std::optional<std::string>(Reply(command));
	};
	int interrupted = 0;

	void ReplyInterrupted() override { ++interrupted; }
	std::array<unsigned char, 4> Status() override { return {0x11, 0x22, 0x33, 0x44}; }

protected:
	std::optional<std::string> Answer(const std::string &message) override { return respond(message); }
};

struct Exchange {
	bool written = false;
	bool requested = false;
	bool read = false;
	std::string reply;
	std::uint64_t longestCallMs = 0;
	std::uint64_t readMs = 0;
};

// One device of a personality, the session on it, and a query as the
// console makes it.
struct ModelSession {
	ProgrammableReplies instrument;
	UsbtmcDeviceModel model;
	FakeUsbtmcTransport transport{model};
	UsbtmcSession session{transport, transport, kTimeouts};
	std::unique_ptr<unsigned char[]> buffer = std::make_unique<unsigned char[]>(UsbtmcSession::kMaxReply);

	ModelSession(Personality personality, std::size_t packet) : model(instrument, personality, packet) {}

	template <typename Call> bool Timed(Exchange &exchange, std::uint64_t &ms, Call call)
	{
		const std::uint64_t start = transport.NowMs();
		const bool ok = call();
		ms = transport.NowMs() - start;
		exchange.longestCallMs = std::max(exchange.longestCallMs, ms);
		return ok;
	}

	Exchange Query(const std::string &command)
	{
		Exchange exchange;
		std::uint64_t ms = 0;
		exchange.written = Timed(exchange, ms, [&] {
			return session.WriteMessage(reinterpret_cast<const unsigned char *>(command.data()),
			                            static_cast<int>(command.size()));
		});
		if (!exchange.written)
			return exchange;
		exchange.requested = Timed(exchange, ms, [&] { return session.RequestMessage(); });
		if (!exchange.requested)
			return exchange;
		int length = -1;
		exchange.read =
		        Timed(exchange, exchange.readMs, [&] { return session.ReadMessage(buffer.get(), length); });
		if (exchange.read)
			exchange.reply.assign(reinterpret_cast<const char *>(buffer.get()),
			                      static_cast<std::size_t>(length));
		return exchange;
	}

	bool Command(const std::string &command)
	{
		return session.WriteMessage(reinterpret_cast<const unsigned char *>(command.data()),
		                            static_cast<int>(command.size()));
	}
};

class SessionTest : public testing::TestWithParam<std::size_t> {
protected:
	ModelSession textbook{Personality::Textbook, GetParam()};
	UsbtmcDeviceModel &device = textbook.model;
	FakeUsbtmcTransport &transport = textbook.transport;

	// The next query is answered in step.
	void ExpectInStep(ModelSession &b, const std::string &what)
	{
		b.instrument.respond = [](const std::string &c) { return std::optional<std::string>(Reply(c)); };
		const Exchange next = b.Query("*IDN?");
		EXPECT_TRUE(next.read) << what;
		EXPECT_EQ(next.reply.substr(0, 100), Reply("*IDN?")) << what;  // short, should it fail
	}
};

INSTANTIATE_TEST_SUITE_P(MaxPacketSize, SessionTest, testing::Values(64, 512));

TEST_P(SessionTest, CommandAndRequestHeadersFollowTheClassLayout)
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

TEST_P(SessionTest, PaddingFollowsTheCommandLength)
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

TEST_P(SessionTest, EmptyCommandSendsNothing)
{
	EXPECT_TRUE(textbook.session.WriteMessage(nullptr, 0));
	EXPECT_TRUE(transport.bulkOut.empty());
	EXPECT_FALSE(textbook.session.WriteMessage(nullptr, 3));
	EXPECT_FALSE(textbook.session.WriteMessage(reinterpret_cast<const unsigned char *>("x"), -1));
}

TEST_P(SessionTest, ReplyLengthsAroundPacketBoundaries)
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

TEST_P(SessionTest, ZeroLengthPacketAfterAFullLastPacketCostsNoWait)
{
	const std::size_t mps = GetParam();
	// The reply fills one packet: a device that sends the ZLP gets it read at
	// once, 200 times over; one that never sends it costs one short wait in
	// the whole session, not one per reply.
	const std::string reply = Pattern(mps - 12);
	for (Personality personality : {Personality::OutArmedAfterWholeReply, Personality::NoShortPacketAtBoundary}) {
		ModelSession b(personality, mps);
		b.instrument.respond = [&](const std::string &) { return std::optional<std::string>(reply); };
		const std::uint64_t start = b.transport.NowMs();
		for (int i = 0; i < 200; ++i) {
			const Exchange exchange = b.Query("*IDN?");
			ASSERT_TRUE(exchange.read) << PersonalityName(personality) << ", query " << i;
			ASSERT_TRUE(exchange.reply == reply) << PersonalityName(personality) << ", query " << i;
		}
		EXPECT_LE(b.transport.NowMs() - start, UsbtmcTimeouts::kDrainQuietMs + 200)
		        << PersonalityName(personality);
		EXPECT_EQ(b.model.log.size(), 200u) << PersonalityName(personality);  // never a recovery
	}
}

TEST_P(SessionTest, ReplyFillingItsLastPacketComesWithItsZlpInOneRead)
{
	const std::size_t mps = GetParam();
	// Once a device has shown that it ends such a transfer with a ZLP, the
	// read that brings its bytes has room for the ZLP, which ends it: three
	// transfers a query (command, request, one read), as a host that reads
	// large does. A device that never sends the ZLP is read exactly, with no
	// wait; lengths of one packet and of several.
	for (const std::size_t length : {mps - 12, 3 * mps - 12}) {
		const std::string reply = Pattern(length);
		for (Personality personality : {Personality::Textbook, Personality::OutArmedAfterWholeReply,
		                                Personality::NoShortPacketAtBoundary}) {
			const std::string row =
			        std::string(PersonalityName(personality)) + ", " + std::to_string(length);
			ModelSession b(personality, mps);
			b.instrument.respond = [&](const std::string &) { return std::optional<std::string>(reply); };
			ASSERT_TRUE(b.Query("*IDN?").read) << row;  // the first: the ZLP looked for
			const std::size_t readsBefore = b.transport.bulkInLengths.size();
			const std::size_t writesBefore = b.transport.bulkOut.size();
			const std::uint64_t start = b.transport.NowMs();
			for (int i = 0; i < 50; ++i) {
				const Exchange exchange = b.Query("*IDN?");
				ASSERT_TRUE(exchange.read && exchange.reply == reply) << row << ", query " << i;
			}
			const std::size_t reads = b.transport.bulkInLengths.size() - readsBefore;
			EXPECT_EQ(b.transport.bulkOut.size() - writesBefore, 100u) << row;
			// One read a reply from a device that sends its ZLPs; read
			// exactly, three packets take the header's read and one more.
			const bool sendsZlps = personality != Personality::NoShortPacketAtBoundary;
			EXPECT_EQ(reads, length < mps || sendsZlps ? 50u : 100u) << row;
			EXPECT_LE(b.transport.NowMs() - start, 50u) << row;  // no wait per reply
		}
	}
}

// Once a device has ended a transfer that fills its last packet with a ZLP,
// every reply takes one Bulk-IN read, whatever its length: 20 replies of
// 212 bytes, 20 reads.
TEST_P(SessionTest, OneReadAReplyFromADeviceThatSendsZlps)
{
	const std::size_t mps = GetParam();
	ModelSession b(Personality::Textbook, mps);
	const std::string filling = Pattern(mps - 12), reply = Pattern(212);
	b.instrument.respond = [&](const std::string &c) {
		return std::optional<std::string>(c == "FILL?" ? filling : reply);
	};
	ASSERT_TRUE(b.Query("FILL?").read);  // the ZLP seen
	const std::size_t before = b.transport.bulkInLengths.size();
	for (int i = 0; i < 20; ++i) {
		const Exchange exchange = b.Query("DATA?");
		ASSERT_TRUE(exchange.read && exchange.reply == reply) << "query " << i;
	}
	EXPECT_EQ(b.transport.bulkInLengths.size() - before, 20u);
	// No first read larger than libusb hands the kernel in one piece: a
	// longer reply takes a second read for the rest.
	EXPECT_EQ(b.transport.bulkInLengths.back(), UsbtmcSession::kLargeFirstRead);
	const std::string longer = Pattern(100000);
	b.instrument.respond = [&](const std::string &) { return std::optional<std::string>(longer); };
	const std::size_t beforeLonger = b.transport.bulkInLengths.size();
	const Exchange exchange = b.Query("LONG?");
	ASSERT_TRUE(exchange.read && exchange.reply == longer);
	EXPECT_EQ(b.transport.bulkInLengths.size() - beforeLonger, 2u);
}

// A device that sent one ZLP and then stops; a query it answers only after
// the host gave up, with a reply that fills its last packet and no ZLP; the
// next query answered at once, right behind it. Skipping the late reply
// never takes the start of the prompt one, which is answered, at once.
TEST_P(SessionTest, APromptAnswerBehindALateOneWithoutItsZlpIsNeverLost)
{
	const std::size_t mps = GetParam();
	ModelSession b(Personality::Textbook, mps);
	b.model.boundaryZlpsLeft = 1;
	const std::string filling = Pattern(mps - 12);
	b.instrument.respond = [&](const std::string &c) {
		return std::optional<std::string>(c == "FILL?" ? filling : Reply(c));
	};
	ASSERT_TRUE(b.Query("FILL?").read);  // its one ZLP
	b.model.answerNextLate = true;
	EXPECT_FALSE(b.Query("FILL?").read);
	for (const char *query : {"*IDN?", "NEXT?"}) {
		const Exchange prompt = b.Query(query);
		EXPECT_TRUE(prompt.read) << query;
		EXPECT_EQ(prompt.reply, Reply(query)) << query;
		EXPECT_LT(prompt.readMs, kTransferMs) << query;
	}
}

TEST_P(SessionTest, DeviceThatStopsSendingZlpsCostsOneWaitAndNoReply)
{
	const std::size_t mps = GetParam();
	// Five ZLPs, then none: the read that waited for the sixth keeps the
	// reply, and the session reads exactly from then on, with no more waits.
	ModelSession b(Personality::OutArmedAfterWholeReply, mps);
	b.model.boundaryZlpsLeft = 5;
	const std::string reply = Pattern(mps - 12);
	b.instrument.respond = [&](const std::string &) { return std::optional<std::string>(reply); };
	int waits = 0;
	for (int i = 0; i < 100; ++i) {
		const Exchange exchange = b.Query("*IDN?");
		ASSERT_TRUE(exchange.read && exchange.reply == reply) << "query " << i;
		waits += exchange.readMs >= kTransferMs ? 1 : 0;
		EXPECT_LE(exchange.readMs, kTransferMs + 5) << "query " << i;
	}
	EXPECT_EQ(waits, 1);
	EXPECT_EQ(b.model.log.size(), 100u);  // never a recovery
}

// Where a read that times out reports none of the bytes that came (as a
// cancelled read may on Windows), no read runs past the end of a transfer:
// every personality still answers, and a device that stops sending ZLPs
// loses no reply (the read that waited for the missing ZLP lost it).
TEST_P(SessionTest, WhereATimedOutReadKeepsNoBytesNoReplyIsLost)
{
	const std::size_t mps = GetParam();
	const std::string filling = Pattern(mps - 12);
	for (Personality personality : AllPersonalities()) {
		if (personality == Personality::AnswersLateAfterFailedAbort ||
		    personality == Personality::DeafUntilReset || personality == Personality::DeafNakUntilReset)
			continue;  // each fails its first query by design, with its bytes or without
		const std::string what = PersonalityName(personality);
		ModelSession b(personality, mps);
		b.transport.cancelledReadsKeepBytes = false;
		b.model.boundaryZlpsLeft = 3;
		b.instrument.respond = [&](const std::string &c) {
			return std::optional<std::string>(c == "FILL?" ? filling : Reply(c));
		};
		for (int i = 0; i < 8; ++i) {
			const char *query = i % 2 == 0 ? "FILL?" : "*IDN?";
			const Exchange exchange = b.Query(query);
			EXPECT_TRUE(exchange.read) << what << ", query " << i;
			EXPECT_EQ(exchange.reply, std::string(i % 2 == 0 ? filling : Reply(query)))
			        << what << ", query " << i;
		}
	}
}

TEST_P(SessionTest, TooLongReplyIsDrainedToItsEnd)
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

TEST_P(SessionTest, ContinuationAsksForWhatIsLeftOfTheBuffer)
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

TEST_P(SessionTest, SurplusBytesAreDroppedWhereverTheyEnd)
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

TEST_P(SessionTest, ShortControlAnswersAreActedOnByTheirStatus)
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

TEST_P(SessionTest, LongCommandToA64BytePacketHighSpeedDeviceGoesOnePacketATransfer)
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
// takes, from the device's log after the command. Tag 2 is the request's.
struct Fault {
	const char *what;
	void (*arrange)(UsbtmcDeviceModel &, ProgrammableReplies &);
	bool written;
	bool read;
	Strings recovery;
};

const Fault kFaults[] = {
        {"silent device: the read times out and is aborted",
         [](UsbtmcDeviceModel &, ProgrammableReplies &i) {
	         i.respond = [](const std::string &) { return std::optional<std::string>(); };
         },
         true,
         false,
         {"INITIATE_ABORT_BULK_IN tag 2", "CHECK_ABORT_BULK_IN_STATUS"}},
        {"a bTag never asked for: skipped as stale, then the read times out; nothing to abort",
         [](UsbtmcDeviceModel &d, ProgrammableReplies &) { d.wrongTagNext = true; },
         true,
         false,
         {"INITIATE_ABORT_BULK_IN tag 2"}},
        {"bTagInverse that does not match bTag",
         [](UsbtmcDeviceModel &d, ProgrammableReplies &) { d.badTagInverseNext = true; },
         true,
         false,
         {"INITIATE_ABORT_BULK_IN tag 2"}},
        {"wrong MsgID",
         [](UsbtmcDeviceModel &d, ProgrammableReplies &) { d.wrongMsgIdNext = true; },
         true,
         false,
         {"INITIATE_ABORT_BULK_IN tag 2"}},
        {"more than asked for",
         [](UsbtmcDeviceModel &d, ProgrammableReplies &i) {
	         d.oversizeNext = true;
	         i.respond = [](const std::string &) { return std::optional<std::string>(Pattern(600000)); };
         },
         true,
         false,
         {"INITIATE_ABORT_BULK_IN tag 2"}},
        {"Bulk-IN stall is cleared",
         [](UsbtmcDeviceModel &d, ProgrammableReplies &) { d.stallNextBulkIn = true; },
         true,
         false,
         {"CLEAR_HALT bulk-in"}},
        {"Bulk-OUT stall is cleared",
         [](UsbtmcDeviceModel &d, ProgrammableReplies &) { d.stallOn = "Q?"; },
         false,
         false,
         {"CLEAR_HALT bulk-out"}},
};

TEST_P(SessionTest, RecoversFromFaultsAndStaysInStep)
{
	for (const Fault &fault : kFaults) {
		ModelSession b(Personality::Textbook, GetParam());
		fault.arrange(b.model, b.instrument);
		const Exchange exchange = b.Query("Q?");
		EXPECT_EQ(exchange.written, fault.written) << fault.what;
		EXPECT_EQ(exchange.read, fault.read) << fault.what;
		Strings log = b.model.log;
		log.erase(log.begin());  // the command, or the stall on it
		EXPECT_EQ(log, fault.recovery) << fault.what;
		EXPECT_LE(exchange.longestCallMs, kSilentQueryBudgetMs) << fault.what;
		b.model.stallOn.clear();
		ExpectInStep(b, fault.what);
	}
}

// Every personality, with a short reply, a 300,000-byte reply and a query
// it never answers; each followed by *IDN?, answered in step. No call takes
// longer than the budget.
enum class Answer { Short, Long, None };

TEST_P(SessionTest, EveryPersonalityStaysInStepWithinTheBudget)
{
	const std::string longReply = Pattern(300000);
	for (Personality personality : AllPersonalities()) {
		for (Answer kind : {Answer::Short, Answer::Long, Answer::None}) {
			const std::string what = std::string(PersonalityName(personality)) +
			        (kind == Answer::Short          ? ", short reply"
			                 : kind == Answer::Long ? ", long reply"
			                                        : ", no reply");
			ModelSession b(personality, GetParam());
			b.instrument.respond = [&](const std::string &c) -> std::optional<std::string> {
				if (kind == Answer::None)
					return std::nullopt;
				return kind == Answer::Short ? Reply(c) : longReply;
			};
			const Exchange exchange = b.Query("Q?");
			// Only the device that answers its first query after the host gave
			// up fails one with a reply; that reply then costs nothing more.
			// The deaf ones hear nothing until a second exchange in a row has
			// been heard of nothing and they are reset.
			const bool deaf = personality == Personality::DeafUntilReset ||
			        personality == Personality::DeafNakUntilReset;
			// A clear the device says it is working on is waited for, T more.
			const std::uint64_t silentBudgetMs =
			        kSilentQueryBudgetMs + (personality == Personality::ClearHangs ? kTransferMs : 0);
			const bool answered = kind != Answer::None &&
			        personality != Personality::AnswersLateAfterFailedAbort && !deaf;
			EXPECT_TRUE(exchange.written && exchange.requested) << what;
			EXPECT_EQ(exchange.read, answered) << what;
			if (answered)
				EXPECT_TRUE(exchange.reply == (kind == Answer::Short ? Reply("Q?") : longReply))
				        << what;
			else
				EXPECT_LE(exchange.readMs, silentBudgetMs) << what;
			EXPECT_LE(exchange.longestCallMs, kCallBudgetMs) << what;
			// An abort is all it takes, but for the devices that refuse or
			// never finish one.
			const bool needsClear = personality == Personality::ClearHangs ||
			        personality == Personality::AbortPendsWithSilentFifo ||
			        personality == Personality::AbortAnswersLie ||
			        personality == Personality::SmallDeviceStack || deaf;
			for (const std::string &line : b.model.log) {
				const bool cleared = line.starts_with("INITIATE_CLEAR") || line == "RESET";
				EXPECT_TRUE(needsClear || !cleared) << what << ": " << line;
			}
			if (deaf) {
				const Exchange second = b.Query("*IDN?");
				EXPECT_FALSE(second.read) << what;
				EXPECT_LE(second.readMs, kSilentQueryBudgetMs) << what;
				EXPECT_LE(second.longestCallMs, kCallBudgetMs) << what;
			}
			// Only a clear that is not answered, or fails, brings a reset.
			if (personality == Personality::ClearHangs) {
				EXPECT_EQ(std::count(b.model.log.begin(), b.model.log.end(), "RESET"), 0) << what;
			}
			ExpectInStep(b, what);
			ExpectInStep(b, what + ", twice");
		}
	}
}

// The recovery's rule across exchanges: two in a row that the device heard
// nothing of (not a byte on Bulk-IN, its abort finding nothing in progress;
// or a message Bulk-OUT took nothing of, whatever its abort says) get the
// clear, and an unanswered clear the reset. A device that answers late,
// ever, is answering; one whose clear works is never reset.
TEST_P(SessionTest, DeafDeviceIsBroughtBackAndSlowOnesAreLeftAlone)
{
	struct Row {
		const char *what;
		Personality personality;
		bool clearWorks;  // the deaf firmware leaves its fault on INITIATE_CLEAR
		int failed;  // queries that fail, from the first
		bool cleared, reset;
	};
	const Row rows[] = {
	        {"deaf until reset", Personality::DeafUntilReset, false, 2, true, true},
	        {"deaf until cleared", Personality::DeafUntilReset, true, 2, true, false},
	        {"deaf, Bulk-OUT NAKs until reset", Personality::DeafNakUntilReset, false, 2, true, true},
	        {"answers late after a failed abort", Personality::AnswersLateAfterFailedAbort, false, 1, false, false},
	        {"textbook", Personality::Textbook, false, 0, false, false},
	};
	for (const Row &row : rows) {
		ModelSession b(row.personality, GetParam());
		b.model.deafClearWorks = row.clearWorks;
		b.instrument.respond = [](const std::string &c) { return std::optional<std::string>(Reply(c)); };
		for (int i = 0; i < 20; ++i) {
			const Exchange exchange = b.Query("*IDN?");
			EXPECT_EQ(exchange.read, i >= row.failed) << row.what << ", query " << i + 1;
			EXPECT_LE(exchange.longestCallMs, kCallBudgetMs) << row.what;
			if (exchange.read)
				EXPECT_EQ(exchange.reply, Reply("*IDN?")) << row.what << ", query " << i + 1;
			else
				EXPECT_LE(exchange.readMs, kSilentQueryBudgetMs) << row.what;
		}
		const auto logged = [&](const std::string &start) {
			return std::count_if(b.model.log.begin(), b.model.log.end(),
			                     [&](const std::string &line) { return line.starts_with(start); });
		};
		EXPECT_EQ(logged("INITIATE_CLEAR"), row.cleared ? 1 : 0) << row.what;
		EXPECT_EQ(logged("RESET"), row.reset ? 1 : 0) << row.what;
	}
	// A device that has nothing to say to queries whose abort works (a
	// query it does not know, say) is never cleared, however many in a row.
	textbook.instrument.respond = [](const std::string &) { return std::optional<std::string>(); };
	for (int i = 0; i < 5; ++i)
		EXPECT_FALSE(textbook.Query("BOGUS?").read);
	ExpectInStep(textbook, "after five queries without an answer");
	for (const std::string &line : device.log)
		EXPECT_FALSE(line.starts_with("INITIATE_CLEAR") || line == "RESET") << line;
}

// An instrument at work on a long measurement, in virtual time: it answers
// a query 2 T after its request, its abort answers FAILED (nothing to abort
// while it measures), a new command drops a reply not yet sent (as IEEE
// 488.2 allows), and its clear stays PENDING for 1.5 s.
class SlowInstrument final : public UsbTransport, public SessionClock {
public:
	static constexpr std::uint64_t kClearTakesMs = 1500;
	int resets = 0;
	int clears = 0;

	std::uint64_t NowMs() override { return nowMs_; }
	void SleepMs(unsigned ms) override { nowMs_ += ms; }

	UsbResult BulkOut(const unsigned char *data, std::size_t length, unsigned) override
	{
		const usbtmc::Header header = usbtmc::DecodeHeader(data);
		if (header.msgId == usbtmc::kRequestDevDepMsgIn) {
			replyTag_ = header.tag;
			replyAtMs_ = nowMs_ + std::uint64_t{2} * kTransferMs;
		} else {
			replyAtMs_.reset();  // a new command: the reply being measured is dropped
		}
		return {UsbStatus::Ok, length};
	}
	UsbResult BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override
	{
		if (!replyAtMs_ || *replyAtMs_ > nowMs_ + timeoutMs) {
			nowMs_ += timeoutMs;
			return {UsbStatus::Timeout, 0};
		}
		nowMs_ = std::max(nowMs_, *replyAtMs_);
		replyAtMs_.reset();
		std::vector<unsigned char> transfer;
		usbtmc::EncodeBulkOut(usbtmc::kDevDepMsgIn, replyTag_, 6, usbtmc::kAttributeEom,
		                      reinterpret_cast<const unsigned char *>("1.234\n"), 6, transfer);
		const std::size_t size = std::min(capacity, transfer.size());
		std::memcpy(data, transfer.data(), size);
		return {UsbStatus::Ok, size};
	}
	UsbResult ControlIn(std::uint8_t, std::uint8_t request, std::uint16_t, std::uint16_t, unsigned char *data,
	                    std::uint16_t length, unsigned) override
	{
		nowMs_ += 1;
		std::uint8_t status = usbtmc::kStatusSuccess;
		if (request == usbtmc::kInitiateAbortBulkIn) {
			status = usbtmc::kStatusFailed;
		} else if (request == usbtmc::kInitiateClear) {
			++clears;
			replyAtMs_.reset();
			clearDoneMs_ = nowMs_ + kClearTakesMs;
		} else if (request == usbtmc::kCheckClearStatus && nowMs_ < clearDoneMs_) {
			status = usbtmc::kStatusPending;
		}
		const unsigned char answer[2] = {status, 0};
		const std::size_t size = std::min<std::size_t>(length, sizeof answer);
		std::memcpy(data, answer, size);
		return {UsbStatus::Ok, size};
	}
	UsbStatus ClearHalt(Endpoint) override { return UsbStatus::Ok; }
	UsbResult InterruptIn(unsigned char *, std::size_t, unsigned) override { return {UsbStatus::Error, 0}; }
	UsbStatus ResetDevice() override
	{
		++resets;
		return UsbStatus::Ok;
	}
	const UsbtmcInterface &Interface() const override { return interface_; }

private:
	UsbtmcInterface interface_ = TestInterface(512, true, true);
	std::uint64_t nowMs_ = 0;
	std::optional<std::uint64_t> replyAtMs_;
	std::uint8_t replyTag_ = 0;
	std::uint64_t clearDoneMs_ = 0;
};

// A clear the device says it is working on is a device at work, not a deaf
// one: it is waited for, and the device is never reset.
TEST(SlowInstrument, IsNeverReset)
{
	SlowInstrument slow;
	UsbtmcSession session(slow, slow, kTimeouts);
	unsigned char reply[64];
	for (int i = 0; i < 6; ++i) {
		ASSERT_TRUE(session.WriteMessage(reinterpret_cast<const unsigned char *>("MEAS?"), 5));
		ASSERT_TRUE(session.RequestMessage());
		int length = 0;
		EXPECT_FALSE(session.ReadMessage(reply, length)) << "query " << i + 1;
	}
	EXPECT_GE(slow.clears, 1);
	EXPECT_EQ(slow.resets, 0);
}

// Transfers that answer some other request are skipped whatever their size:
// late ones, and ones an earlier program left in the device. A TransferSize
// larger than the buffer sizes no read beyond it.
TEST_P(SessionTest, StaleTransfersAreSkippedWhateverTheyClaim)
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

// At open: a reply an earlier program left unread is skipped before the
// first command, and a halt it left on Bulk-IN is cleared, so that the first
// query is answered at once.
TEST_P(SessionTest, OpenLeavesNothingOfAnEarlierProgramForTheFirstQuery)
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
	         [](UsbtmcDeviceModel &m) { m.stallNextBulkIn = true; },
	         {"CLEAR_HALT bulk-in", "command \"*IDN?\""}},
	};
	for (const Left &row : rows) {
		ModelSession b(Personality::SmallDeviceStack, GetParam());
		row.leave(b.model);
		b.session.SkipLeftReplies();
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
TEST_P(SessionTest, AbortThatLeavesBulkOutStuckIsFollowedByTheClear)
{
	ModelSession b(Personality::SmallDeviceStack, GetParam());
	b.model.QueueStaleTransfer(9, 100);
	EXPECT_FALSE(b.Query("*IDN?").written);
	EXPECT_EQ(b.model.log,
	          (Strings{"INITIATE_ABORT_BULK_OUT tag 1", "INITIATE_CLEAR", "CHECK_CLEAR_STATUS",
	                   "CLEAR_HALT bulk-out"}));
	ExpectInStep(b, "after the clear");
}

// Requests of a small device's firmware: an abort for a bTag of 128 or more
// that it will not find, a status check that says FAILED after an abort that
// worked, and a command too long for its buffer. Every query after them is
// answered in step, each within the budget.
TEST_P(SessionTest, SmallDeviceStackStaysInStepPastBTag128)
{
	ModelSession b(Personality::SmallDeviceStack, GetParam());
	for (int i = 0; i < 100; ++i) {
		const std::string what = "query " + std::to_string(i);
		const bool silent = i % 9 == 4;
		b.instrument.respond = [&](const std::string &c) {
			return silent ? std::nullopt : std::optional<std::string>(Reply(c));
		};
		const Exchange exchange = b.Query("Q" + std::to_string(i) + "?");
		EXPECT_EQ(exchange.read, !silent) << what;
		EXPECT_LE(exchange.longestCallMs, silent ? kSilentQueryBudgetMs : kTransferMs) << what;
		if (!silent) {
			EXPECT_EQ(exchange.reply, Reply("Q" + std::to_string(i) + "?")) << what;
		}
	}
	EXPECT_FALSE(b.Command(std::string(300, 'x')));
	ExpectInStep(b, "after a command too long for the device");
	unsigned char status[4];
	EXPECT_EQ(b.session.VendorRead(9, 0, 0, 4, status), 0);  // it stalls vendor requests
	ExpectInStep(b, "after a stalled vendor request");
}

TEST_P(SessionTest, UnpluggedDeviceIsGivenUpWithoutRecovery)
{
	EXPECT_FALSE(textbook.session.DeviceGone());
	ASSERT_TRUE(textbook.Query("A?").read);
	transport.unplugged = true;
	const Exchange exchange = textbook.Query("B?");
	EXPECT_FALSE(exchange.written);
	EXPECT_TRUE(textbook.session.DeviceGone());  // the library closes it and looks for it again
	EXPECT_EQ(device.log, Strings{"command \"A?\""});
}

TEST_P(SessionTest, TagWrapsAndIsNeverZero)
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

TEST_P(SessionTest, ReadWithoutRequestFails)
{
	int length = 7;
	EXPECT_FALSE(textbook.session.ReadMessage(textbook.buffer.get(), length));
	EXPECT_EQ(length, 7);
	EXPECT_TRUE(transport.bulkInLengths.empty());  // no Bulk-IN read at all
	// A request is good for one read only.
	textbook.Query("A?");
	EXPECT_FALSE(textbook.session.ReadMessage(textbook.buffer.get(), length));
}

TEST_P(SessionTest, VendorReadClearsAndFills)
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

}  // namespace

namespace {

// The class requests of the textbook tools, on the device model: what each
// sends and what the device makes of it.
TEST_P(SessionTest, CapabilitiesSayWhatTheDeviceTakes)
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

TEST_P(SessionTest, StatusByteByInterruptInOrInTheControlAnswer)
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

TEST_P(SessionTest, RemoteLocalLockoutTriggerAndPulse)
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

TEST_P(SessionTest, ClearEmptiesTheDeviceAndNeedsNoAbort)
{
	textbook.instrument.respond = [](const std::string &) { return std::optional<std::string>(Pattern(5000)); };
	ASSERT_TRUE(textbook.Command("DATA?"));
	ASSERT_TRUE(textbook.session.RequestMessage());
	const UsbtmcSession::RequestResult cleared = textbook.session.Clear();
	EXPECT_TRUE(cleared.ok);
	EXPECT_EQ(device.log,
	          (Strings{"command \"DATA?\"", "INITIATE_CLEAR", "CHECK_CLEAR_STATUS", "CLEAR_HALT bulk-out"}));
	ExpectInStep(textbook, "after the clear");
	// A clear that never ends is given up within the budget.
	ModelSession hangs(Personality::ClearHangs, GetParam());
	const std::uint64_t start = hangs.transport.NowMs();
	const UsbtmcSession::RequestResult pending = hangs.session.Clear();
	EXPECT_FALSE(pending.ok);
	EXPECT_STREQ(pending.step, "CHECK_CLEAR_STATUS");
	EXPECT_LE(hangs.transport.NowMs() - start, kCallBudgetMs);
}

}  // namespace

namespace {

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
		TracingTransport traced(fake, std::make_unique<TraceFile>(dup(fileno(file))));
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
	        "512/512, high speed, USB488",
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
	        "00 00 "
	        "00 72 65 70 6C",
	        "IN ep=0x82 len=28/512 short msg=DEV_DEP_MSG_IN tag=4 size=13 eom=1 bytes=02 04 FB 00 0D 00 00 00 01 "
	        "00 00 "
	        "00 72 65 70 6C",
	};
	// NOLINTEND(bugprone-suspicious-missing-comma)
	EXPECT_EQ(events, expected);
}

}  // namespace
