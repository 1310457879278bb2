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

class FakeUsbtmcTransport final : public UsbTransport, public SessionClock {
public:
	static constexpr std::uint64_t kMicroframeUs = 125;

	explicit FakeUsbtmcTransport(UsbtmcDeviceModel &model) : model_(model) {}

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

	std::size_t BulkInMaxPacketSize() const override { return model_.MaxPacketSize(); }
	std::size_t BulkOutMaxPacketSize() const override { return model_.MaxPacketSize(); }
	bool HighSpeed() const override { return model_.HighSpeed(); }
	std::uint8_t InterfaceNumber() const override { return model_.InterfaceNumber(); }
	bool Usb488() const override { return model_.Usb488(); }
	std::size_t InterruptInMaxPacketSize() const override
	{
		return model_.HasInterruptIn() ? UsbtmcDeviceModel::kInterruptInMaxPacket : 0;
	}
	std::uint8_t EndpointAddress(Endpoint endpoint) const override
	{
		return endpoint == Endpoint::BulkIn ? model_.BulkInAddress() : model_.BulkOutAddress();
	}

private:
	UsbResult Finish(UsbtmcDeviceModel::Outcome outcome, std::size_t length, unsigned timeoutMs);

	UsbtmcDeviceModel &model_;
	std::uint64_t nowUs_ = 0;
};
