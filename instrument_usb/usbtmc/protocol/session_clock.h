// Time as the USBTMC session sees it. The library runs on the steady clock;
// the protocol tests give the session the fake device's virtual clock, which
// moves only when the device makes the host wait, so that time bounds are
// checked exactly and without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

class SessionClock {
public:
	virtual ~SessionClock() = default;
	virtual std::uint64_t NowMs() = 0;
	virtual void SleepMs(unsigned ms) = 0;
};

class SteadyClock final : public SessionClock {
public:
	std::uint64_t NowMs() override
	{
		return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
		                                          std::chrono::steady_clock::now().time_since_epoch())
		                                          .count());
	}
	void SleepMs(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// A point in time that waits must not pass.
class Deadline {
public:
	Deadline(SessionClock &clock, unsigned ms) : clock_(clock), end_(clock.NowMs() + ms) {}
	// A deadline that is the earlier of `outer` and `ms` from now.
	Deadline(const Deadline &outer, unsigned ms) : clock_(outer.clock_), end_(clock_.NowMs() + ms)
	{
		if (outer.end_ < end_)
			end_ = outer.end_;
	}

	bool Passed() const { return clock_.NowMs() >= end_; }

	// The timeout for one wait of at most `ms`: never past the deadline, and
	// never 0, which libusb takes as "wait forever".
	unsigned Wait(unsigned ms) const
	{
		const std::uint64_t now = clock_.NowMs();
		const std::uint64_t left = now >= end_ ? 1 : end_ - now;
		return static_cast<unsigned>(left < ms ? left : (ms == 0 ? 1 : ms));
	}

private:
	SessionClock &clock_;
	std::uint64_t end_;
};
