// A transport for testing one layer of the session at a time: it answers
// from a script and records each call, in virtual time. Control requests
// answer with the next of their scripted replies (none left: a timeout);
// Bulk-IN reads with the next scripted read (none left: a timeout with
// nothing). The real pipes run over it: they pass each call on as it is.
#pragma once

#include "fake_usbtmc_transport.h"
#include "session_clock.h"
#include "usb_transport.h"
#include "usbtmc_protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

class RecordingTransport final : public UsbTransport, public SessionClock {
public:
	explicit RecordingTransport(std::size_t packet = 512) : interface_(TestInterface(packet, true, true)) {}

	// Each call, in order, a line each; a call repeated at once is one line,
	// marked "+".
	std::vector<std::string> calls;
	std::map<std::uint8_t, std::deque<std::vector<unsigned char>>> controlReplies;
	std::deque<UsbResult> bulkInReads;  // `transferred` bytes of zeros each
	bool cancelledReadsKeepBytes = true;

	std::uint64_t NowMs() override { return nowMs_; }
	void SleepMs(unsigned ms) override { nowMs_ += ms; }

	UsbResult ControlIn(std::uint8_t, std::uint8_t request, std::uint16_t, std::uint16_t, unsigned char *data,
	                    std::uint16_t length, unsigned timeoutMs) override
	{
		Call(usbtmc::RequestName(request));
		std::deque<std::vector<unsigned char>> &replies = controlReplies[request];
		if (replies.empty())
			return TimedOut(timeoutMs);
		const std::vector<unsigned char> reply = replies.front();
		if (replies.size() > 1)
			replies.pop_front();  // the last reply stands for every one after it
		const std::size_t size = std::min<std::size_t>(reply.size(), length);
		std::memcpy(data, reply.data(), size);
		return {UsbStatus::Ok, size};
	}
	UsbResult BulkOut(const unsigned char *, std::size_t length, unsigned) override
	{
		Call("OUT");
		return {UsbStatus::Ok, length};
	}
	UsbResult BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override
	{
		Call("IN");
		if (bulkInReads.empty())
			return TimedOut(timeoutMs);
		UsbResult read = bulkInReads.front();
		bulkInReads.pop_front();
		read.transferred = std::min(read.transferred, capacity);
		std::memset(data, 0, read.transferred);
		if (read.status == UsbStatus::Timeout)
			nowMs_ += timeoutMs;
		return read;
	}
	UsbStatus ClearHalt(Endpoint endpoint) override
	{
		Call(endpoint == Endpoint::BulkIn ? "CLEAR_HALT bulk-in" : "CLEAR_HALT bulk-out");
		return UsbStatus::Ok;
	}
	UsbResult InterruptIn(unsigned char *, std::size_t, unsigned) override { return {UsbStatus::Error, 0}; }
	UsbStatus ResetDevice() override
	{
		Call("RESET");
		return UsbStatus::Ok;
	}
	bool CancelledReadsKeepTheirBytes() const override { return cancelledReadsKeepBytes; }
	const UsbtmcInterface &Interface() const override { return interface_; }

private:
	void Call(const std::string &what)
	{
		if (!calls.empty() && (calls.back() == what || calls.back() == what + "+"))
			calls.back() = what + "+";
		else
			calls.push_back(what);
	}
	UsbResult TimedOut(unsigned timeoutMs)
	{
		nowMs_ += timeoutMs;
		return {UsbStatus::Timeout, 0};
	}

	UsbtmcInterface interface_;
	std::uint64_t nowMs_ = 0;
};
