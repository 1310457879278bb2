// The device model behind the transport interface, packet by packet, for
// the protocol tests: a Bulk-IN read ends at a short packet, when its buffer
// is full, or, when the device has nothing to send, at its timeout. Time is
// virtual: it moves by the timeout when the device makes the host wait, by
// the sleep the host asks for, and by one microframe per transfer, so tests
// check time bounds exactly and never wait.
#pragma once

#include "session_clock.h"
#include "usb_transport.h"
#include "usbtmc_device_model.h"

#include <cstdint>
#include <vector>

// The interface a hand-made test transport stands for: Bulk-IN 0x82 and
// Bulk-OUT 0x01 with packets of `packet` bytes, USB488 or plain, and an
// interrupt-IN endpoint 0x83 with packets of `interruptPacket` bytes (0:
// none).
inline UsbtmcInterface TestInterface(std::size_t packet, bool highSpeed, bool usb488, std::size_t interruptPacket = 0)
{
	UsbtmcInterface interface;
	interface.configuration = 1;
	interface.bulkIn = 0x82;
	interface.bulkOut = 0x01;
	interface.bulkInMaxPacket = static_cast<std::uint16_t>(packet);
	interface.bulkOutMaxPacket = static_cast<std::uint16_t>(packet);
	interface.protocol = usb488 ? usbtmc::kProtocolUsb488 : usbtmc::kProtocolUsbtmc;
	interface.interruptIn = interruptPacket != 0 ? 0x83 : 0;
	interface.interruptInMaxPacket = static_cast<std::uint16_t>(interruptPacket);
	interface.highSpeed = highSpeed;
	return interface;
}

class FakeUsbtmcTransport final : public UsbTransport, public SessionClock {
public:
	static constexpr std::uint64_t kMicroframeUs = 125;

	// The device keeps time by this transport's virtual clock.
	explicit FakeUsbtmcTransport(UsbtmcDeviceModel &model) : model_(model) { model_.clock = this; }
	~FakeUsbtmcTransport() override { model_.clock = nullptr; }
	FakeUsbtmcTransport(const FakeUsbtmcTransport &) = delete;
	FakeUsbtmcTransport &operator=(const FakeUsbtmcTransport &) = delete;

	bool unplugged = false;  // every transfer finds no device
	// A Bulk-IN read that times out reports the bytes that came (else 0:
	// they are lost, as a cancelled read may lose them on Windows).
	bool cancelledReadsKeepBytes = true;
	std::vector<std::vector<unsigned char>> bulkOut;  // every Bulk-OUT transfer, as sent
	std::vector<std::size_t> bulkInLengths;  // what each Bulk-IN read asked for, one entry a read

	std::uint64_t NowMs() override { return nowUs_ / 1000; }
	void SleepMs(unsigned ms) override { nowUs_ += std::uint64_t{ms} * 1000; }

	UsbResult ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                    unsigned char *data, std::uint16_t length, unsigned timeoutMs) override;
	UsbResult BulkOut(const unsigned char *data, std::size_t length, unsigned timeoutMs) override;
	UsbResult BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override;
	UsbStatus ClearHalt(Endpoint endpoint) override;
	UsbResult InterruptIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override;
	UsbStatus ResetDevice() override;
	bool CancelledReadsKeepTheirBytes() const override { return cancelledReadsKeepBytes; }

	// The model's interface as its descriptors stand now: a test may change
	// what the device lacks after the transport is made.
	const UsbtmcInterface &Interface() const override
	{
		interface_ = model_.Interface();
		return interface_;
	}

private:
	UsbResult Finish(UsbtmcDeviceModel::Outcome outcome, std::size_t length, unsigned timeoutMs);

	UsbtmcDeviceModel &model_;
	mutable UsbtmcInterface interface_;
	std::uint64_t nowUs_ = 0;
};
