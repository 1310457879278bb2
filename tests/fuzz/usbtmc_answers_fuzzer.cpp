// The USBTMC session against a device that answers, with an oracle: a run of
// queries and commands, as the console makes them, to the device model in
// virtual time, with a fault on any exchange: the answer comes after the
// host gave up (with or without the ZLP that ends it), Bulk-IN stalls,
// Bulk-OUT stalls or takes nothing, the header carries another bTag, the
// instrument has nothing to say, or the device is unplugged (before the
// command, the request or the read) and plugged back, when the library
// opens it again.
//
// Checked, beyond the sanitizers:
// - every reply shown is the answer to the query it is shown for (its first
//   bytes, when the buffer is smaller), never another's or a stale one;
// - every query the device took and answered within the timeout, on an
//   exchange with no fault of its own, has its answer shown, whatever went
//   before (a device may refuse a command while a late reply waits in it:
//   those are counted);
// - every call ends within the time budget.
//
// Input: byte 0 sets the device (bit 0: packets of 512 bytes, else 64; bits
// 1-2: the ZLPs it ends a packet-filling transfer with: always, none, one,
// two; bit 3: a reply buffer of 1,000 bytes, else the library's; bits 4-7:
// the personality, from the list below). Then three bytes a step: what, the
// fault, and the reply's size. The run ends with the input or at kMostSteps.
//
// With FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION, the counts of what was
// tried and shown are printed at exit.
#include "fake_usbtmc_transport.h"
#include "one_reply_instrument.h"
#include "usbtmc_device_model.h"
#include "usbtmc_session.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr unsigned kTransferMs = 5000;
constexpr UsbtmcTimeouts kTimeouts = UsbtmcTimeouts::ForTransferTimeout(kTransferMs);
constexpr std::uint64_t kSlackMs = 10;  // the microframes of the last requests
const std::uint64_t kCallBudgetMs =
        std::uint64_t{kTimeouts.CallTransfersMs()} + kTimeouts.RecoveryMs() + kTimeouts.ClearPendingMs() + kSlackMs;
constexpr int kMostSteps = 48;
constexpr std::size_t kSmallCapacity = 1000;

// Devices that answer every request they are given: the ones that get stuck
// for good, until a reset, have their own tests.
constexpr Personality kPersonalities[] = {
        Personality::Textbook,
        Personality::SixtyFourBytePacketsAtHighSpeed,
        Personality::ZeroLengthPacketsBeforeHeader,
        Personality::NoShortPacketAtBoundary,
        Personality::ContinuationEchoesPreviousTag,
        Personality::TransferSizeCapped,
        Personality::EndsWithEmptyTransfer,
        Personality::SurplusBytesAfterTransfer,
        Personality::ShortControlAnswers,
        Personality::NoAlignmentBytes,
        Personality::OutArmedAfterWholeReply,
        Personality::AbortAnswersLie,
        Personality::RejectsLongCommands,
        Personality::SmallDeviceStack,
        Personality::CommandBtagReplies,
        Personality::ClassStatusZero,
};

enum class Fault {
	None,
	Late,  // answered after the host gave up
	StallIn,
	NakOut,  // the command's Bulk-OUT transfer is never taken
	WrongTag,
	Silent,  // the instrument has nothing to say
	UnplugBeforeWrite,
	UnplugBeforeRequest,
	UnplugBeforeRead,
	StallOut,  // the message halts Bulk-OUT instead of being executed
};
constexpr int kFaults = 10;

struct Counts {
	unsigned long long inputs = 0, queries = 0, clean = 0, notTaken = 0, shown = 0, late = 0, unplugs = 0;
	~Counts()
	{
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
		std::fprintf(stderr,
		             "usbtmc_answers: %llu inputs, %llu queries: %llu with no fault of their own and answered, "
		             "%llu with no fault of their own that the device did not take; %llu replies shown, %llu "
		             "answered late, %llu unplugs\n",
		             inputs, queries, clean, notTaken, shown, late, unplugs);
#endif
	}
};
Counts counts;

// Query N? is answered with the size the step chose, its first bytes naming
// it; any other message is a command with no answer.
class NumberedReplies : public OneReplyInstrument {
public:
	std::map<std::string, std::size_t> sizes;  // the queries and their answers' sizes

	static std::string AnswerOf(const std::string &query, std::size_t size)
	{
		std::string text = "answer to " + query + " ";
		for (std::size_t i = text.size(); i < size; ++i)
			text += static_cast<char>('a' + (i + query.size()) % 26);
		text.resize(size);
		return text;
	}

protected:
	std::optional<std::string> Answer(const std::string &message) override
	{
		const auto found = sizes.find(message);
		if (found == sizes.end() || found->second == 0)
			return std::nullopt;
		return AnswerOf(message, found->second);
	}
};

// What the device saw, and what went wrong.
[[noreturn]] void Fail(const UsbtmcDeviceModel &model, const std::string &what)
{
	for (const std::string &line : model.log)
		std::fprintf(stderr, "  %s\n", line.c_str());
	std::fprintf(stderr, "%s\n", what.c_str());
	std::abort();
}

// The device took the message whole during this step and acted on it.
bool Executed(const UsbtmcDeviceModel &model, std::size_t logAtStart, const std::string &message)
{
	const std::string entry = "command \"" + message + "\"";
	return std::find(model.log.begin() + static_cast<long>(logAtStart), model.log.end(), entry) != model.log.end();
}

std::size_t ReplySize(std::uint8_t kind, std::size_t packet)
{
	const std::size_t floor = 24;  // room for the answer's name
	switch (kind % 4) {
	case 0:
		return floor + kind / 4;
	case 1:
	case 2: {  // at a packet boundary, or a byte or two either side
		const std::size_t packets = 1 + (kind / 4) % 8;
		const std::size_t around = (kind / 32) % 5;
		return std::max(floor, packets * packet - 12 + around - 2);
	}
	default:
		return floor + std::size_t{kind} * 37;
	}
}

// The device and the session the library has open on it.
class Bench {
public:
	Bench(Personality personality, std::size_t packet, int boundaryZlps, std::size_t capacity)
	        : model_(instrument, personality, packet), capacity_(capacity),
	          buffer_(std::make_unique<unsigned char[]>(capacity))
	{
		model_.boundaryZlpsLeft = boundaryZlps;
		Open();
	}

	NumberedReplies instrument;
	UsbtmcDeviceModel &model() { return model_; }

	// Unplugged until Replug: every transfer finds no device.
	void Unplug() { transport_.unplugged = true; }

	// The call, timed; the library opens the device again first when it is
	// back after an unplug.
	template <typename Fn> bool Call(const char *what, Fn call)
	{
		if (session_->DeviceGone() && !transport_.unplugged)
			Open();
		const std::uint64_t start = transport_.NowMs();
		const bool ok = call(*session_);
		const std::uint64_t took = transport_.NowMs() - start;
		if (took > kCallBudgetMs)
			Fail(model_, std::string(what) + " took " + std::to_string(took) + " ms");
		return ok;
	}

	bool Write(const std::string &message)
	{
		return Call("a write", [&](UsbtmcSession &s) {
			return s.WriteMessage(reinterpret_cast<const unsigned char *>(message.data()),
			                      static_cast<int>(message.size()));
		});
	}
	bool Request()
	{
		return Call("a request", [](UsbtmcSession &s) { return s.RequestMessage(); });
	}
	std::optional<std::string> Read()
	{
		int length = -1;
		if (!Call("a read", [&](UsbtmcSession &s) { return s.ReadMessage(buffer_.get(), length); }))
			return std::nullopt;
		return std::string(reinterpret_cast<const char *>(buffer_.get()), static_cast<std::size_t>(length));
	}

	// A power cycle: the device comes back as it starts.
	void Replug()
	{
		if (!transport_.unplugged)
			return;
		transport_.unplugged = false;
		model_.Reset();
	}

	std::size_t Capacity() const { return capacity_; }

private:
	void Open()
	{
		session_.emplace(transport_, transport_, kTimeouts, capacity_);
		session_->SkipLeftReplies();
	}

	UsbtmcDeviceModel model_;
	FakeUsbtmcTransport transport_{model_};
	std::size_t capacity_;
	std::unique_ptr<unsigned char[]> buffer_;
	std::optional<UsbtmcSession> session_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 1)
		return 0;
	++counts.inputs;
	const std::uint8_t setup = data[0];
	const std::size_t packet = (setup & 1) != 0 ? 512 : 64;
	constexpr int kZlps[] = {-1, 0, 1, 2};
	const std::size_t capacity = (setup & 8) != 0 ? kSmallCapacity : UsbtmcSession::kMaxReply;
	const Personality personality = kPersonalities[setup >> 4];
	Bench bench(personality, packet, kZlps[(setup >> 1) & 3], capacity);

	int step = 0;
	for (std::size_t at = 1; at + 3 <= size && step < kMostSteps; at += 3, ++step) {
		const std::uint8_t what = data[at];
		const auto fault = static_cast<Fault>(data[at + 1] % kFaults);
		const std::string name =
		        (what % 4 == 0 ? ":SET" : "Q") + std::to_string(step) + (what % 4 == 0 ? "" : "?");
		const bool query = what % 4 != 0;
		const std::size_t replySize = ReplySize(data[at + 2], bench.model().MaxPacketSize());
		bench.instrument.sizes[name] = query && fault != Fault::Silent ? replySize : 0;
		if (query)
			++counts.queries;

		UsbtmcDeviceModel &model = bench.model();
		model.answerNextLate = fault == Fault::Late;
		model.stallNextBulkIn = fault == Fault::StallIn;
		model.nakNextBulkOut = fault == Fault::NakOut;
		model.wrongTagNext = fault == Fault::WrongTag;
		model.stallOn = fault == Fault::StallOut ? name : "";
		counts.late += fault == Fault::Late ? 1 : 0;
		counts.unplugs += fault >= Fault::UnplugBeforeWrite && fault <= Fault::UnplugBeforeRead ? 1 : 0;

		const std::size_t logAtStart = model.log.size();
		if (fault == Fault::UnplugBeforeWrite)
			bench.Unplug();
		const bool written = bench.Write(name);
		if (fault == Fault::UnplugBeforeRequest)
			bench.Unplug();
		std::optional<std::string> shown;
		if (query && written && bench.Request()) {
			if (fault == Fault::UnplugBeforeRead)
				bench.Unplug();
			shown = bench.Read();
		}
		bench.Replug();
		// A fault armed for a transfer that never came is not left for the
		// next exchange.
		model.answerNextLate = model.stallNextBulkIn = model.nakNextBulkOut = model.wrongTagNext = false;
		model.stallOn.clear();

		const std::string answer = NumberedReplies::AnswerOf(name, replySize).substr(0, bench.Capacity());
		if (shown) {
			++counts.shown;
			if (!query || fault == Fault::Silent || *shown != answer)
				Fail(bench.model(),
				     "step " + std::to_string(step) + ": shown for " + name + " (" +
				             std::to_string(shown->size()) + " bytes): \"" + shown->substr(0, 40) +
				             "\"");
		} else if (query && fault == Fault::None && Executed(bench.model(), logAtStart, name)) {
			Fail(bench.model(),
			     "step " + std::to_string(step) + ": the prompt answer to " + name + " (" +
			             std::to_string(replySize) + " bytes) was lost");
		}
		if (query && fault == Fault::None)
			++(Executed(bench.model(), logAtStart, name) ? counts.clean : counts.notTaken);
	}
	return 0;
}
