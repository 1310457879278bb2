// The USBTMC session against a hostile device: one input drives a whole
// session, a sequence of queries, commands, vendor reads and reads, and
// chooses every answer of the device to each of them: each packet's bytes
// and length, headers with the request's bTag or another, any TransferSize,
// zero-length packets, timeouts, stalls, control answers, a device that
// vanishes.
//
// Input: byte 0 sets the device (bit 0: packets of 512 bytes, else 64; bit
// 1: high speed; bits 2-3: the reply buffer's size). Then the session's next
// step and the device's next answer each take their bytes from the input as
// they are needed (formats below); once it runs out, the device stays silent
// and the sequence ends.
//
// Checked, beyond AddressSanitizer and UndefinedBehaviorSanitizer (every
// Bulk-IN read has its whole buffer written, as a host controller may):
// no reply is longer than what the device sent during the read or than the
// buffer; every call ends within the time budget, in virtual time; and
// unless the device vanished, a textbook device put in its place then
// answers *IDN? in step.
#include "fake_usbtmc_transport.h"
#include "one_reply_instrument.h"
#include "session_clock.h"
#include "usb_transport.h"
#include "usbtmc_device_model.h"
#include "usbtmc_protocol.h"
#include "usbtmc_session.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr unsigned kTransferMs = 5000;
constexpr UsbtmcTimeouts kTimeouts = UsbtmcTimeouts::ForTransferTimeout(kTransferMs);
constexpr std::uint64_t kMicroframeUs = 125;
// What a call may take: its transfers, recovery, and the bus time of the
// requests made once a deadline has passed.
constexpr std::uint64_t kSlackUs = 10000;
constexpr std::size_t kCapacities[] = {64, 1000, 4096, 65536};
constexpr int kMostSteps = 64;

// The input, read from the front; zeros once it is used up.
class Input {
public:
	Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
	bool Empty() const { return at_ >= size_; }
	std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
	std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
	std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) | static_cast<std::uint32_t>(U16()) << 16; }
	// Up to `count` bytes into `out`; the number copied.
	std::size_t Copy(unsigned char *out, std::size_t count)
	{
		const std::size_t n = std::min(count, size_ - std::min(at_, size_));
		if (n > 0)
			std::memcpy(out, data_ + at_, n);
		at_ += n;
		return n;
	}

private:
	const std::uint8_t *data_;
	std::size_t size_;
	std::size_t at_ = 0;
};

class TextbookInstrument : public OneReplyInstrument {
protected:
	std::optional<std::string> Answer(const std::string &message) override { return "reply to " + message + "\n"; }
};

// The device: answers from the input until `textbook` takes over.
class HostileTransport final : public UsbTransport, public SessionClock {
public:
	HostileTransport(Input &input, std::size_t packet, bool highSpeed)
	        : input_(input), packet_(packet), interface_(TestInterface(packet, highSpeed, true))
	{
	}

	FakeUsbtmcTransport *textbook = nullptr;
	bool vanished = false;
	std::size_t bulkInBytes = 0;  // what the device sent on Bulk-IN

	std::uint64_t NowUs() const { return nowUs_ + (textbook != nullptr ? textbook->NowMs() * 1000 : 0); }
	std::uint64_t NowMs() override { return NowUs() / 1000; }
	void SleepMs(unsigned ms) override { nowUs_ += std::uint64_t{ms} * 1000; }

	UsbResult ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                    unsigned char *data, std::uint16_t length, unsigned timeoutMs) override
	{
		if (textbook != nullptr)
			return textbook->ControlIn(requestType, request, value, index, data, length, timeoutMs);
		switch (input_.Byte() % 6) {
		case 0:
			return Wait(timeoutMs);
		case 1:
			return Done(UsbStatus::Stall);
		case 2:
			return Done(Gone());
		case 3: {  // a status byte and flags, as long as asked
			std::array<unsigned char, 8> answer{};
			answer[0] = input_.Byte();
			answer[1] = input_.Byte();
			const std::size_t count = std::min<std::size_t>(length, answer.size());
			std::memcpy(data, answer.data(), count);
			return Done(UsbStatus::Ok, count);
		}
		default: {  // any bytes, any number of them up to what was asked
			const std::size_t count = input_.Copy(data, std::min<std::size_t>(length, input_.Byte()));
			return Done(UsbStatus::Ok, count);
		}
		}
	}

	UsbResult BulkOut(const unsigned char *data, std::size_t length, unsigned timeoutMs) override
	{
		if (textbook != nullptr)
			return textbook->BulkOut(data, length, timeoutMs);
		// The device sees the requests: its answers may echo their bTags.
		if (length >= usbtmc::kHeaderSize && data[0] == usbtmc::kRequestDevDepMsgIn) {
			previousTag_ = requestTag_;
			requestTag_ = data[1];
		}
		switch (input_.Byte() % 6) {
		case 1:
			return Wait(timeoutMs);
		case 2:
			return Done(UsbStatus::Stall);
		case 3:
			return Done(UsbStatus::Timeout, length / 2);
		case 4:
			return Done(Gone());
		default:
			return Done(UsbStatus::Ok, length);
		}
	}

	UsbResult BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override
	{
		if (textbook != nullptr)
			return textbook->BulkIn(data, capacity, timeoutMs);
		// The host controller may write anywhere in the buffer it is given.
		std::memset(data, 0xA5, capacity);
		if (input_.Empty())
			return Wait(timeoutMs);
		std::size_t count = 0;
		switch (input_.Byte() % 10) {
		case 0:
			return Wait(timeoutMs);
		case 1:  // some bytes, then nothing more
			count = input_.Copy(data, std::min<std::size_t>(capacity, input_.Byte()));
			bulkInBytes += count;
			nowUs_ += timeoutMs * 1000ULL;
			return {UsbStatus::Timeout, count};
		case 2:
			return Done(UsbStatus::Ok, 0);
		case 3:  // any bytes
			count = input_.Copy(data, std::min<std::size_t>(capacity, input_.U16()));
			break;
		case 4:  // a header for the request, or for another, and a payload
		case 5: {
			usbtmc::Header header;
			header.msgId = usbtmc::kDevDepMsgIn;
			const std::uint8_t pick = input_.Byte();
			header.tag = pick < 160 ? requestTag_ : pick < 208 ? previousTag_ : input_.Byte();
			const std::uint8_t sizeKind = input_.Byte();
			header.transferSize = sizeKind < 128 ? input_.Byte()
			        : sizeKind < 224             ? input_.U16()
			                                     : input_.U32();
			header.attributes = input_.Byte();
			unsigned char encoded[usbtmc::kHeaderSize];
			usbtmc::EncodeHeader(header, encoded);
			count = std::min(capacity, usbtmc::kHeaderSize);
			std::memcpy(data, encoded, count);
			count += input_.Copy(data + count, std::min<std::size_t>(capacity - count, input_.U16()));
			break;
		}
		case 6:
			return Done(UsbStatus::Stall);
		case 7:
			return Done(Gone());
		case 8:
			return Done(UsbStatus::Overflow, std::min(capacity, packet_));
		default:
			return Done(UsbStatus::Error);
		}
		bulkInBytes += count;
		return Done(UsbStatus::Ok, count);
	}

	UsbStatus ClearHalt(Endpoint endpoint) override
	{
		if (textbook != nullptr)
			return textbook->ClearHalt(endpoint);
		return Done(Status()).status;
	}
	UsbStatus ResetDevice() override
	{
		if (textbook != nullptr)
			return textbook->ResetDevice();
		return Done(Status()).status;
	}

	UsbResult InterruptIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override
	{
		if (textbook != nullptr)
			return textbook->InterruptIn(data, capacity, timeoutMs);
		return {UsbStatus::Error, 0};
	}
	const UsbtmcInterface &Interface() const override { return interface_; }

private:
	UsbStatus Gone()
	{
		vanished = true;
		return UsbStatus::NoDevice;
	}
	UsbStatus Status()
	{
		switch (input_.Byte() % 4) {
		case 1:
			return UsbStatus::Stall;
		case 2:
			return Gone();
		default:
			return UsbStatus::Ok;
		}
	}
	UsbResult Done(UsbStatus status, std::size_t count = 0)
	{
		nowUs_ += kMicroframeUs;
		return {status, count};
	}
	UsbResult Wait(unsigned timeoutMs)
	{
		nowUs_ += timeoutMs * 1000ULL;
		return {UsbStatus::Timeout, 0};
	}

	Input &input_;
	std::size_t packet_;
	UsbtmcInterface interface_;
	std::uint64_t nowUs_ = 0;
	std::uint8_t requestTag_ = 0;
	std::uint8_t previousTag_ = 0;
};

[[noreturn]] void Fail(const char *what, std::uint64_t value)
{
	std::fprintf(stderr, "%s: %llu\n", what, static_cast<unsigned long long>(value));
	std::abort();
}

// The reply buffers, one of each size, kept from input to input: each
// exactly as large as the session is told, so that AddressSanitizer sees a
// byte written past it.
unsigned char *ReplyBuffer(std::size_t capacity)
{
	static std::unique_ptr<unsigned char[]> buffers[std::size(kCapacities)];
	for (std::size_t i = 0; i < std::size(kCapacities); ++i) {
		if (kCapacities[i] == capacity) {
			if (!buffers[i])
				buffers[i] = std::make_unique<unsigned char[]>(capacity);
			return buffers[i].get();
		}
	}
	std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 1)
		return 0;
	Input input(data + 1, size - 1);
	const std::size_t packet = (data[0] & 1) != 0 ? 512 : 64;
	const std::size_t capacity = kCapacities[(data[0] >> 2) & 3];
	HostileTransport transport(input, packet, (data[0] & 2) != 0);
	UsbtmcSession session(transport, transport, kTimeouts, capacity);
	unsigned char *reply = ReplyBuffer(capacity);
	// Its transfers, the recovery, and a clear the device says it is still
	// working on.
	const std::uint64_t callBudgetUs =
	        (std::uint64_t{kTimeouts.CallTransfersMs()} + kTimeouts.RecoveryMs() + kTimeouts.ClearPendingMs()) *
	                1000 +
	        kSlackUs;
	std::vector<unsigned char> command;

	for (int step = 0; step < kMostSteps && !input.Empty() && !transport.vanished; ++step) {
		const std::uint8_t kind = input.Byte();
		const std::uint64_t start = transport.NowUs();
		switch (kind % 6) {
		case 0:
		case 1: {  // a command of any length, none included
			command.assign(kind % 2 == 0 ? 2 : input.U16() % 2048, '?');
			session.WriteMessage(command.data(), static_cast<int>(command.size()));
			break;
		}
		case 2:
			session.RequestMessage();
			break;
		case 3:
		case 4: {
			const std::size_t sentBefore = transport.bulkInBytes;
			int length = -1;
			if (session.ReadMessage(reply, length)) {
				const std::size_t sent = transport.bulkInBytes - sentBefore;
				if (length < 0 || static_cast<std::size_t>(length) > capacity ||
				    static_cast<std::size_t>(length) > sent)
					Fail("a reply longer than the buffer or than what the device sent",
					     static_cast<std::uint64_t>(length));
			}
			break;
		}
		default: {
			unsigned char vendor[128];
			const int length = input.Byte() % 130;
			if (session.VendorRead(9, 0, 0, length, length <= 128 ? vendor : nullptr) > length)
				Fail("a vendor read longer than asked", static_cast<std::uint64_t>(length));
			break;
		}
		}
		const std::uint64_t took = transport.NowUs() - start;
		if (took > callBudgetUs)
			Fail("a call past the time budget, in microseconds", took);
	}
	if (transport.vanished || session.DeviceGone())
		return 0;

	// A textbook device in its place: *IDN? is answered in step.
	TextbookInstrument instrument;
	UsbtmcDeviceModel model(instrument, Personality::Textbook, packet);
	FakeUsbtmcTransport textbook(model);
	transport.textbook = &textbook;
	const unsigned char idn[] = {'*', 'I', 'D', 'N', '?'};
	int length = -1;
	if (!session.WriteMessage(idn, sizeof idn) || !session.RequestMessage() || !session.ReadMessage(reply, length))
		Fail("a textbook device's *IDN? failed after the sequence; length", static_cast<std::uint64_t>(length));
	const std::string expected = "reply to *IDN?\n";
	if (static_cast<std::size_t>(length) != std::min(expected.size(), capacity) ||
	    std::memcmp(reply, expected.data(), static_cast<std::size_t>(length)) != 0)
		Fail("a textbook device's *IDN? answered out of step; length", static_cast<std::uint64_t>(length));
	return 0;
}
