// The USBTMC reply parser: a query whose Bulk-IN answers are arbitrary.
//
// Input: byte 0 picks the max packet size (64 or 512); then chunks, each a
// two-byte little-endian length and that many bytes: every Bulk-IN read gets
// the next chunk (cut to the read's buffer), and times out once they run out.
// Control requests (abort, clear) get the next chunk too.
//
// Checked: no read or write outside a buffer (AddressSanitizer; the reply
// buffer has exactly the size the session is told), and a successful read
// never reports more bytes than the device sent, nor more than the buffer
// holds. Time is virtual, so the recovery's bounded waits end at once. The
// reply buffer is small, so that a reply can fill it, and kept from input to
// input.
#include "fake_usbtmc_transport.h"
#include "session_clock.h"
#include "usb_transport.h"
#include "usbtmc_session.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kReplyCapacity = 1000;

class FuzzTransport : public UsbTransport, public SessionClock {
public:
	FuzzTransport(const std::uint8_t *data, std::size_t size, std::size_t packet)
	        : data_(data), size_(size), packet_(packet), interface_(TestInterface(packet, packet == 512, true))
	{
	}

	std::size_t bytesSent = 0;  // by the device, on Bulk-IN

	std::uint64_t NowMs() override { return nowMs_; }
	void SleepMs(unsigned ms) override { nowMs_ += ms; }

	UsbResult ControlIn(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, unsigned char *data,
	                    std::uint16_t length, unsigned timeoutMs) override
	{
		std::size_t count = 0;
		if (!NextChunk(data, length, count))
			return TimedOut(timeoutMs);
		return {UsbStatus::Ok, count};
	}
	UsbResult BulkOut(const unsigned char *, std::size_t length, unsigned) override
	{
		return {UsbStatus::Ok, length};
	}
	UsbResult BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override
	{
		std::size_t count = 0;
		if (!NextChunk(data, capacity, count))
			return TimedOut(timeoutMs);
		bytesSent += count;
		return {UsbStatus::Ok, count};
	}
	UsbStatus ClearHalt(Endpoint) override { return UsbStatus::Ok; }
	UsbResult InterruptIn(unsigned char *, std::size_t, unsigned) override { return {UsbStatus::Error, 0}; }
	UsbStatus ResetDevice() override { return UsbStatus::Ok; }
	const UsbtmcInterface &Interface() const override { return interface_; }

private:
	UsbResult TimedOut(unsigned timeoutMs)
	{
		nowMs_ += timeoutMs;
		return {UsbStatus::Timeout, 0};
	}

	bool NextChunk(unsigned char *out, std::size_t capacity, std::size_t &count)
	{
		if (size_ - at_ < 2)
			return false;
		const std::size_t length = data_[at_] | static_cast<std::size_t>(data_[at_ + 1]) << 8;
		at_ += 2;
		const std::size_t available = std::min(length, size_ - at_);
		count = std::min(available, capacity);
		if (count > 0)
			std::memcpy(out, data_ + at_, count);
		at_ += available;
		++nowMs_;  // every answer takes a moment
		return true;
	}

	const std::uint8_t *data_;
	std::size_t size_;
	std::size_t at_ = 0;
	std::size_t packet_;
	UsbtmcInterface interface_;
	std::uint64_t nowMs_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 1)
		return 0;
	FuzzTransport transport(data + 1, size - 1, (data[0] & 1) != 0 ? 512 : 64);
	UsbtmcSession session(transport, transport, {1, 1, 0}, kReplyCapacity);
	const unsigned char command[] = {'Q', '?'};
	if (!session.WriteMessage(command, sizeof command) || !session.RequestMessage())
		std::abort();  // Bulk-OUT always succeeds here
	static const auto reply = std::make_unique<unsigned char[]>(kReplyCapacity);
	int length = -1;
	if (session.ReadMessage(reply.get(), length)) {
		if (length < 0 || static_cast<std::size_t>(length) > kReplyCapacity ||
		    static_cast<std::size_t>(length) > transport.bytesSent) {
			std::fprintf(stderr, "reported %d bytes; the device sent %zu\n", length, transport.bytesSent);
			std::abort();
		}
	}
	return 0;
}
