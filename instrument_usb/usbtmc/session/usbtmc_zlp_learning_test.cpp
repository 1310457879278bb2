// The ZLP that ends a transfer filling its last packet, as the session
// learns whether a device sends it, on the device model.
#include "session_test_support.h"

#include "recording_transport.h"
#include "usbtmc_zlp_learning.h"

namespace {

using namespace session_test;

class ZlpTest : public SessionTest {};
INSTANTIATE_TEST_SUITE_P(MaxPacketSize, ZlpTest, testing::Values(64, 512));

TEST_P(ZlpTest, ZeroLengthPacketAfterAFullLastPacketCostsNoWait)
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

TEST_P(ZlpTest, ReplyFillingItsLastPacketComesWithItsZlpInOneRead)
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
TEST_P(ZlpTest, OneReadAReplyFromADeviceThatSendsZlps)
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
TEST_P(ZlpTest, APromptAnswerBehindALateOneWithoutItsZlpIsNeverLost)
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

TEST_P(ZlpTest, DeviceThatStopsSendingZlpsCostsOneWaitAndNoReply)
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
TEST_P(ZlpTest, WhereATimedOutReadKeepsNoBytesNoReplyIsLost)
{
	const std::size_t mps = GetParam();
	const std::string filling = Pattern(mps - 12);
	for (Personality personality : AllPersonalities()) {
		if (personality == Personality::AnswersLateAfterFailedAbort ||
		    personality == Personality::DeafUntilReset || personality == Personality::DeafNakUntilReset)
			continue;  // each fails its first query by design, with its bytes or without
		if (personality == Personality::HeaderlessReplies || personality == Personality::LaggingRequest)
			continue;  // no header, or a request behind: its own test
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

// What the learning does alone, on pipes over a transport that answers
// from a script and records each call.
struct Learning {
	RecordingTransport transport;
	UsbtmcPipes pipes{transport, transport, {1000, 1000, 10}, 4096};
	ZlpLearning zlps{pipes};

	// A transfer that filled its last packet, then the brief look for its
	// ZLP, which finds `after`.
	void LookAfterTransfer(std::optional<UsbResult> after)
	{
		if (after)
			transport.bulkInReads.push_back(*after);
		zlps.TransferLeftOpen(true);
		zlps.TakeAfterTransfer(Deadline(transport, 1000));
	}
};

TEST(ZlpLearningAlone, RoomForTheZlpOnlyOnceOneCameAndOnlyWhereATimedOutReadKeepsItsBytes)
{
	Learning sends;
	EXPECT_EQ(sends.zlps.Room(), 0u);  // not known yet: read to the transfer's end exactly
	sends.LookAfterTransfer(UsbResult{UsbStatus::Ok, 0});
	EXPECT_EQ(sends.transport.calls, Strings{"IN"});
	EXPECT_EQ(sends.zlps.Room(), 512u);
	sends.transport.cancelledReadsKeepBytes = false;
	EXPECT_EQ(sends.zlps.Room(), 0u);

	// One that sends none is looked for once, then never waited on again.
	Learning none;
	none.LookAfterTransfer(std::nullopt);
	none.LookAfterTransfer(std::nullopt);
	EXPECT_EQ(none.transport.calls, Strings{"IN"});
	EXPECT_EQ(none.zlps.Room(), 0u);
	// Until it is learned anew (after a reset, or a command not taken).
	none.zlps.Relearn();
	none.LookAfterTransfer(UsbResult{UsbStatus::Ok, 0});
	EXPECT_EQ(none.transport.calls, Strings{"IN+"});
	EXPECT_EQ(none.zlps.Room(), 512u);

	// A transfer that ended at a short packet leaves nothing to look for.
	Learning ended;
	ended.zlps.TransferLeftOpen(true);
	ended.zlps.TransferEnded();
	ended.zlps.TakeAfterTransfer(Deadline(ended.transport, 1000));
	EXPECT_TRUE(ended.transport.calls.empty());
}

TEST(ZlpLearningAlone, AZlpMissedIsAReadGivenRoomThatTimedOutAfterWholePackets)
{
	Learning learning;
	const struct {
		const char *what;
		UsbResult result;
		std::size_t room;
		bool missed;
	} cases[] = {
	        {"whole packets, then nothing", {UsbStatus::Timeout, 1024}, 512, true},
	        {"a short packet's worth", {UsbStatus::Timeout, 1000}, 512, false},
	        {"nothing at all", {UsbStatus::Timeout, 0}, 512, false},
	        {"no room given", {UsbStatus::Timeout, 1024}, 0, false},
	        {"ended", {UsbStatus::Ok, 1024}, 512, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(learning.zlps.Missed(c.result, c.room), c.missed) << c.what;
}

}  // namespace
