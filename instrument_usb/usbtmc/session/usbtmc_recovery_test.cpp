// The recovery ladder, on the device model: each fault taken back to a
// device in step, within the time budget, and a device at work never reset.
#include "session_test_support.h"

#include "recording_transport.h"
#include "usbtmc_recovery.h"

#include <cstddef>
#include <cstring>

namespace {

using namespace session_test;

class RecoveryTest : public SessionTest {};
INSTANTIATE_TEST_SUITE_P(MaxPacketSize, RecoveryTest, testing::Values(64, 512));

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

TEST_P(RecoveryTest, RecoversFromFaultsAndStaysInStep)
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

TEST_P(RecoveryTest, EveryPersonalityStaysInStepWithinTheBudget)
{
	const std::string longReply = Pattern(300000);
	for (Personality personality : AllPersonalities()) {
		if (personality == Personality::HeaderlessReplies || personality == Personality::LaggingRequest)
			continue;  // its replies come with the bytes it adds, or a request behind: its own test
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
TEST_P(RecoveryTest, DeafDeviceIsBroughtBackAndSlowOnesAreLeftAlone)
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

// An instrument at work whose control endpoint NAKs until it is done (the
// busy-control-nak device): a query or a command that times out while it
// measures is one exchange it heard nothing of, and its unanswered abort
// makes it busy, not deaf. It is never cleared nor reset; once it is done
// the next line is answered, its late reply skipped.
struct BusyDevice {
	ProgrammableReplies instrument;
	UsbtmcDeviceModel model;
	FakeUsbtmcTransport transport{model};
	UsbtmcSession session;
	unsigned char reply[256] = {};

	BusyDevice(unsigned transferMs, unsigned busyMs)
	        : model(instrument, Personality::BusyControlNak, 512),
	          session(transport, transport, UsbtmcTimeouts::ForTransferTimeout(transferMs))
	{
		model.busyMs = busyMs;
	}
	bool Command(const std::string &line)
	{
		return session.WriteMessage(reinterpret_cast<const unsigned char *>(line.data()),
		                            static_cast<int>(line.size()));
	}
	std::optional<std::string> Query(const std::string &line)
	{
		int length = 0;
		if (!Command(line) || !session.RequestMessage() || !session.ReadMessage(reply, length))
			return std::nullopt;
		return std::string(reinterpret_cast<const char *>(reply), static_cast<std::size_t>(length));
	}
	std::ptrdiff_t Logged(const std::string &start) const
	{
		return std::count_if(model.log.begin(), model.log.end(),
		                     [&](const std::string &line) { return line.starts_with(start); });
	}
};

TEST(BusyInstrument, AMeasurementLongerThanTheTimeoutIsNeverCleared)
{
	for (const unsigned t : {300u, 5000u}) {
		const unsigned measurement = t * 5 / 2 + 1000;  // 2.5 T + 1 s
		BusyDevice busy(t, measurement);
		ASSERT_EQ(busy.Query("*IDN?"), Reply("*IDN?")) << t;
		EXPECT_EQ(busy.Query("*OPC?"), std::nullopt) << t;  // the measurement outlasts T
		EXPECT_FALSE(busy.session.LastFailure().reset) << t;
		busy.transport.SleepMs(measurement);  // the user waits for it
		EXPECT_EQ(busy.Query("*IDN?"), Reply("*IDN?")) << t;  // its late reply skipped
		EXPECT_EQ(busy.Query("*IDN?"), Reply("*IDN?")) << t;
		EXPECT_EQ(busy.Logged("INITIATE_CLEAR"), 0) << t;
		EXPECT_EQ(busy.Logged("RESET"), 0) << t;
		EXPECT_GE(busy.Logged("busy: class request"), 1) << t;  // its abort went unanswered
	}
}

TEST(BusyInstrument, ACommandTypedDuringACalibrationIsNeverCleared)
{
	BusyDevice busy(300, 10000);
	ASSERT_TRUE(busy.Command(":CAL:STAR"));
	EXPECT_FALSE(busy.Command(":OUTP ON"));  // Bulk-OUT NAKs it, and its abort
	busy.transport.SleepMs(10000);
	EXPECT_EQ(busy.Query("*IDN?"), Reply("*IDN?"));
	EXPECT_EQ(busy.Logged("INITIATE_CLEAR"), 0);
	EXPECT_EQ(busy.Logged("RESET"), 0);
}

// Only exchanges in a row count: two busy spells with a hundred lines
// taken between them are two slow exchanges, not a deaf device.
TEST(BusyInstrument, BusySpellsApartAreNeverADeafDevice)
{
	BusyDevice busy(300, 1000);
	for (int spell = 0; spell < 2; ++spell) {
		ASSERT_TRUE(busy.Command(":CAL:STAR"));
		EXPECT_FALSE(busy.Command(":OUTP ON")) << spell;
		busy.transport.SleepMs(1000);
		for (int line = 0; line < 100; ++line)
			ASSERT_TRUE(busy.Command(":CHAN1:SCAL 1")) << spell << ", line " << line;
	}
	EXPECT_EQ(busy.Logged("INITIATE_CLEAR"), 0);
	EXPECT_EQ(busy.Logged("RESET"), 0);
	// Two in a row are a device out of step all the same: cleared, and
	// reset when it does not answer the clear.
	ASSERT_TRUE(busy.Command(":CAL:STAR"));
	EXPECT_FALSE(busy.Command(":OUTP ON"));
	EXPECT_FALSE(busy.Command(":OUTP ON"));
	EXPECT_EQ(busy.Logged("RESET"), 1);
}

// A firmware that answers every class request with zeros: status 0x00 is an
// answer, not none. Its abort and its clear are answered, though they do
// nothing: it is never reset for them, and the failure says no reset.
TEST_P(RecoveryTest, ClassRequestsAnsweredWithZerosAreAnswers)
{
	ModelSession b(Personality::ClassStatusZero, GetParam());
	b.instrument.respond = [](const std::string &c) -> std::optional<std::string> {
		return c == "BOGUS?" ? std::nullopt : std::optional<std::string>(Reply(c));
	};
	for (int i = 0; i < 3; ++i) {
		EXPECT_FALSE(b.Query("BOGUS?").read);
		EXPECT_FALSE(b.session.LastFailure().reset);
	}
	EXPECT_EQ(std::count(b.model.log.begin(), b.model.log.end(), "RESET"), 0);
	EXPECT_EQ(std::count(b.model.log.begin(), b.model.log.end(), "class request 5: zeros"), 3);  // INITIATE_CLEAR
	ExpectInStep(b, "after three unanswered queries");
	const UsbtmcRequestResult cleared = b.session.Clear();
	EXPECT_TRUE(cleared.answered && !cleared.ok);
	EXPECT_EQ(cleared.status, 0);
}

// A device that keeps a request an earlier program left, through the abort
// that says it aborted it, and so answers one request behind: the first
// query fails (the reply it gets carries a bTag no request of this session
// had, and is skipped, which the failure says); the reply that then
// carries the bTag of the request it said it aborted is the next query's
// answer, and the next request withheld brings it back in step for good.
TEST_P(RecoveryTest, ADeviceThatLagsOneRequestBehindIsBroughtBackInStep)
{
	ModelSession b(Personality::LaggingRequest, GetParam());
	EXPECT_FALSE(b.Query("*IDN?").read);
	EXPECT_TRUE(b.session.LastFailure().skippedOther);
	for (int i = 0; i < 6; ++i) {
		const std::string query = i % 2 == 0 ? "A?" : "B?";
		const Exchange exchange = b.Query(query);
		EXPECT_TRUE(exchange.read) << i;
		EXPECT_EQ(exchange.reply, Reply(query)) << i;
		EXPECT_LT(exchange.readMs, 10u) << i;
		EXPECT_EQ(b.session.TakeNotice(), i == 0 ? std::optional(SessionNotice::Lagging) : std::nullopt) << i;
	}
	EXPECT_EQ(std::count(b.model.log.begin(), b.model.log.end(), "RESET"), 0);
}

// A textbook device sends nothing for a request it aborted, late or not:
// a late reply to a query whose abort found nothing in progress is still
// skipped, and never shown for the next query.
TEST_P(RecoveryTest, ALateReplyIsNeverTakenForALaggingOne)
{
	ModelSession b(Personality::Textbook, GetParam());
	b.model.answerNextLate = true;
	EXPECT_FALSE(b.Query("SLOW?").read);
	const Exchange next = b.Query("*IDN?");
	EXPECT_TRUE(next.read);
	EXPECT_EQ(next.reply, Reply("*IDN?"));
	EXPECT_EQ(b.session.TakeNotice(), std::nullopt);
}

// Transfers that answer some other request are skipped whatever their size:
// late ones, and ones an earlier program left in the device. A TransferSize
// larger than the buffer sizes no read beyond it.

TEST_P(RecoveryTest, AbortThatLeavesBulkOutStuckIsFollowedByTheClear)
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
TEST_P(RecoveryTest, SmallDeviceStackStaysInStepPastBTag128)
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

TEST_P(RecoveryTest, UnpluggedDeviceIsGivenUpWithoutRecovery)
{
	EXPECT_FALSE(textbook.session.DeviceGone());
	ASSERT_TRUE(textbook.Query("A?").read);
	transport.unplugged = true;
	const Exchange exchange = textbook.Query("B?");
	EXPECT_FALSE(exchange.written);
	EXPECT_TRUE(textbook.session.DeviceGone());  // the library closes it and looks for it again
	EXPECT_EQ(device.log, Strings{"command \"A?\""});
}

TEST_P(RecoveryTest, ClearEmptiesTheDeviceAndNeedsNoAbort)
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

// The ladder alone, on pipes over a transport that answers from a script
// and records each call: which rung each fault takes, and where it stops.
struct Ladder {
	RecordingTransport transport;
	UsbtmcPipes pipes{transport, transport, {1000, 1000, 10}, 4096};
	ZlpLearning zlps{pipes};
	UsbtmcRecovery recovery{pipes, zlps};

	void Answer(std::uint8_t request, std::vector<unsigned char> reply)
	{
		transport.controlReplies[request].push_back(std::move(reply));
	}
	// A device that answers its clear, at once.
	void AnswerTheClear()
	{
		Answer(usbtmc::kInitiateClear, {usbtmc::kStatusSuccess});
		Answer(usbtmc::kCheckClearStatus, {usbtmc::kStatusSuccess, 0});
	}
};

TEST(RecoveryLadder, EachFaultTakesItsRungAndStopsWhereTheDeviceIsIdle)
{
	using namespace usbtmc;
	using Kind = UsbtmcRecovery::Fault;
	const std::vector<unsigned char> success = {kStatusSuccess, 2, 0, 0, 0, 0, 0, 0};
	const std::vector<unsigned char> failed = {kStatusFailed, 2};
	const std::vector<unsigned char> pending = {kStatusPending, 0};
	struct Row {
		const char *what;
		Endpoint endpoint;
		Kind fault;
		std::map<std::uint8_t, std::vector<unsigned char>> answers;
		Strings calls;
		unsigned resets;
	};
	const Row rows[] = {
	        {"a stall: clear-halt alone", Endpoint::BulkIn, Kind::Stall, {}, {"CLEAR_HALT bulk-in"}, 0},
	        {"a read timed out: the abort, Bulk-IN drained, its status",
	         Endpoint::BulkIn,
	         Kind::Timeout,
	         {{kInitiateAbortBulkIn, success}, {kCheckAbortBulkInStatus, success}},
	         {"INITIATE_ABORT_BULK_IN", "IN", "CHECK_ABORT_BULK_IN_STATUS"},
	         0},
	        {"out of step: drained before the abort",
	         Endpoint::BulkIn,
	         Kind::OutOfStep,
	         {{kInitiateAbortBulkIn, success}, {kCheckAbortBulkInStatus, success}},
	         {"IN", "INITIATE_ABORT_BULK_IN", "IN", "CHECK_ABORT_BULK_IN_STATUS"},
	         0},
	        {"a command timed out: the abort, then Bulk-OUT's halt cleared",
	         Endpoint::BulkOut,
	         Kind::Timeout,
	         {{kInitiateAbortBulkOut, success}, {kCheckAbortBulkOutStatus, success}},
	         {"INITIATE_ABORT_BULK_OUT", "CHECK_ABORT_BULK_OUT_STATUS", "CLEAR_HALT bulk-out"},
	         0},
	        {"an abort that fails: the clear",
	         Endpoint::BulkOut,
	         Kind::Timeout,
	         {{kInitiateAbortBulkOut, failed}, {kInitiateClear, {kStatusSuccess}}, {kCheckClearStatus, success}},
	         {"INITIATE_ABORT_BULK_OUT", "INITIATE_CLEAR", "CHECK_CLEAR_STATUS", "CLEAR_HALT bulk-out"},
	         0},
	        {"a clear never answered: the reset",
	         Endpoint::BulkOut,
	         Kind::Timeout,
	         {{kInitiateAbortBulkOut, failed}},
	         {"INITIATE_ABORT_BULK_OUT", "INITIATE_CLEAR", "RESET"},
	         1},
	        {"a clear the device works on: waited for, never reset",
	         Endpoint::BulkOut,
	         Kind::Timeout,
	         {{kInitiateAbortBulkOut, failed}, {kInitiateClear, {kStatusSuccess}}, {kCheckClearStatus, pending}},
	         {"INITIATE_ABORT_BULK_OUT", "INITIATE_CLEAR", "CHECK_CLEAR_STATUS+"},
	         0},
	};
	for (const Row &row : rows) {
		Ladder ladder;
		for (const auto &[request, reply] : row.answers)
			ladder.Answer(request, reply);
		ladder.recovery.Recover(row.endpoint, row.fault, 2);
		EXPECT_EQ(ladder.transport.calls, row.calls) << row.what;
		EXPECT_EQ(ladder.recovery.Resets(), row.resets) << row.what;
	}
}

// One exchange the device hears nothing of is a slow device; a second in a
// row is one out of step, which gets the clear. Anything heard between ends
// the row.
TEST(RecoveryLadder, TheSecondUnheardExchangeInARowGetsTheClear)
{
	using namespace usbtmc;
	using Kind = UsbtmcRecovery::Fault;
	Ladder twice;
	twice.Answer(kInitiateAbortBulkIn, {kStatusFailed, 2});
	twice.AnswerTheClear();
	twice.pipes.BeginQuery();
	twice.recovery.Recover(Endpoint::BulkIn, Kind::Timeout, 2);
	EXPECT_EQ(twice.transport.calls, (Strings{"INITIATE_ABORT_BULK_IN", "IN"}));
	twice.transport.calls.clear();
	twice.pipes.BeginQuery();
	twice.recovery.Recover(Endpoint::BulkIn, Kind::Timeout, 3);
	EXPECT_EQ(twice.transport.calls,
	          (Strings{"INITIATE_ABORT_BULK_IN", "IN", "INITIATE_CLEAR", "CHECK_CLEAR_STATUS",
	                   "CLEAR_HALT bulk-out"}));

	// A message Bulk-OUT takes nothing of, twice: the second goes straight
	// to the clear, as its abort would prove nothing.
	Ladder notTaken;
	notTaken.Answer(kInitiateAbortBulkOut, {kStatusSuccess, 2});
	notTaken.Answer(kCheckAbortBulkOutStatus, {kStatusSuccess, 0, 0, 0, 0, 0, 0, 0});
	notTaken.AnswerTheClear();
	notTaken.recovery.Recover(Endpoint::BulkOut, Kind::NotTaken, 2);
	EXPECT_EQ(notTaken.transport.calls,
	          (Strings{"INITIATE_ABORT_BULK_OUT", "CHECK_ABORT_BULK_OUT_STATUS", "CLEAR_HALT bulk-out"}));
	notTaken.transport.calls.clear();
	notTaken.recovery.Recover(Endpoint::BulkOut, Kind::NotTaken, 3);
	EXPECT_EQ(notTaken.transport.calls, (Strings{"INITIATE_CLEAR", "CHECK_CLEAR_STATUS", "CLEAR_HALT bulk-out"}));

	// Heard between the two: the row starts again.
	Ladder heard;
	heard.Answer(kInitiateAbortBulkIn, {kStatusFailed, 2});
	heard.pipes.BeginQuery();
	heard.recovery.Recover(Endpoint::BulkIn, Kind::Timeout, 2);
	heard.transport.bulkInReads.push_back({UsbStatus::Ok, 0});  // a ZLP
	heard.pipes.Receive(512, 100);
	heard.transport.calls.clear();
	heard.pipes.BeginQuery();
	heard.recovery.Recover(Endpoint::BulkIn, Kind::Timeout, 3);
	EXPECT_EQ(heard.transport.calls, (Strings{"INITIATE_ABORT_BULK_IN", "IN"}));
}

}  // namespace
