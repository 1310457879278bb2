// USB transfers to the USBTMC interface of one chosen device, through
// libusb-1.0. Which device that is, device_choice.h decides.
#pragma once

#include "usb_transport.h"
#include "usbtmc_devices.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct libusb_device_handle;

class LibusbTransport : public UsbTransport {
public:
	// Takes the chosen device's handle and claims its USBTMC interface; null
	// (and the handle closed) when that fails, with libusb's error in
	// `error` if given (LIBUSB_ERROR_BUSY: another program has it).
	static std::unique_ptr<LibusbTransport> Claim(const ChosenDevice &chosen, int *error = nullptr);

	~LibusbTransport() override;
	LibusbTransport(const LibusbTransport &) = delete;
	LibusbTransport &operator=(const LibusbTransport &) = delete;

	UsbResult ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                    unsigned char *data, std::uint16_t length, unsigned timeoutMs) override;
	UsbResult BulkOut(const unsigned char *data, std::size_t length, unsigned timeoutMs) override;
	UsbResult BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override;
	UsbStatus ClearHalt(Endpoint endpoint) override;
	UsbResult InterruptIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override;
	UsbStatus ResetDevice() override;
	bool CancelledReadsKeepTheirBytes() const override;

	std::size_t BulkInMaxPacketSize() const override { return bulkInMaxPacket_; }
	std::size_t BulkOutMaxPacketSize() const override { return bulkOutMaxPacket_; }
	bool HighSpeed() const override { return highSpeed_; }
	std::uint8_t InterfaceNumber() const override { return interface_; }
	bool Usb488() const override { return usb488_; }
	std::size_t InterruptInMaxPacketSize() const override { return interruptIn_ != 0 ? interruptInMaxPacket_ : 0; }
	std::uint8_t EndpointAddress(Endpoint endpoint) const override
	{
		return endpoint == Endpoint::BulkIn ? bulkIn_ : bulkOut_;
	}

private:
	LibusbTransport() = default;

	libusb_device_handle *handle_ = nullptr;
	std::uint8_t interface_ = 0;
	bool claimed_ = false;  // the interface is ours until released
	std::uint8_t bulkIn_ = 0;
	std::uint8_t bulkOut_ = 0;
	std::uint8_t interruptIn_ = 0;
	std::size_t interruptInMaxPacket_ = 0;
	bool usb488_ = false;
	std::size_t bulkInMaxPacket_ = 0;
	std::size_t bulkOutMaxPacket_ = 0;
	bool highSpeed_ = false;
};
