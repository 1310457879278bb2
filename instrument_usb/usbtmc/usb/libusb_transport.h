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

	const UsbtmcInterface &Interface() const override { return interface_; }

private:
	LibusbTransport() = default;

	libusb_device_handle *handle_ = nullptr;
	UsbtmcInterface interface_;
	bool claimed_ = false;  // the interface is ours until released
};
