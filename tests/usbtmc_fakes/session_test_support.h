// What the session's tests share: one device model of a personality, the
// session on it through the model's packet-level fake transport, in virtual
// time, and a query as the console makes it.
#pragma once

#include "usbtmc_session.h"

#include "fake_usbtmc_transport.h"
#include "one_reply_instrument.h"
#include "usbtmc_device_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace session_test {

using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;

constexpr unsigned kTransferMs = 5000;
constexpr UsbtmcTimeouts kTimeouts = {kTransferMs, 1000, 10};
// The library promises no call past 4 T + 1 s (UsbtmcTimeouts: 3 T for a
// call's transfers, T for a clear the device says is pending, 1 s of
// recovery). Every device here, each answering at once when it answers,
// stays within 3 T + 1 s, and is held to that; a query never answered fails
// within T + 1 s. The few microframes of the last requests are the slack.
constexpr std::uint64_t kBusSlackMs = 5;
constexpr std::uint64_t kCallBudgetMs = 3 * kTransferMs + 1000 + kBusSlackMs;
constexpr std::uint64_t kSilentQueryBudgetMs = kTransferMs + 1000 + kBusSlackMs;

inline std::string Pattern(std::size_t size)
{
	std::string text(size, '\0');
	for (std::size_t i = 0; i < size; ++i)
		text[i] = static_cast<char>(i * 7 + i / 256);
	return text;
}

inline std::string Reply(const std::string &command)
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

}  // namespace session_test
