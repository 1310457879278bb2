// USB transfers to a USBTMC interface through libusb-1.0.
#pragma once

#include "library_settings.h"
#include "usb_transport.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

class LibusbTransport : public UsbTransport {
public:
	// The attached USBTMC devices that match the filter. Opens only those
	// whose serial number the filter names.
	static int CountDevices(libusb_context *context, const DeviceFilter &filter);

	// Opens the first USBTMC device, in the stable order, that matches the
	// filter, and claims its USBTMC interface; null when that fails.
	static std::unique_ptr<LibusbTransport> Open(libusb_context *context, const DeviceFilter &filter);

	~LibusbTransport() override;
	LibusbTransport(const LibusbTransport &) = delete;
	LibusbTransport &operator=(const LibusbTransport &) = delete;

	UsbResult ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                    unsigned char *data, std::uint16_t length, unsigned timeoutMs) override;
	UsbResult BulkOut(const unsigned char *data, std::size_t length, unsigned timeoutMs) override;
	UsbResult BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override;
	UsbStatus ClearHalt(Endpoint endpoint) override;
	UsbStatus ResetDevice() override;

	std::size_t BulkInMaxPacketSize() const override { return bulkInMaxPacket_; }
	std::size_t BulkOutMaxPacketSize() const override { return bulkOutMaxPacket_; }
	bool HighSpeed() const override { return highSpeed_; }
	std::uint8_t InterfaceNumber() const override { return interface_; }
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
	std::size_t bulkInMaxPacket_ = 0;
	std::size_t bulkOutMaxPacket_ = 0;
	bool highSpeed_ = false;
};
