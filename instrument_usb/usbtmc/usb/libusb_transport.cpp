#include "libusb_transport.h"

#include <libusb.h>

#include <algorithm>
#include <climits>

namespace {

UsbStatus StatusOf(int error)
{
	switch (error) {
	case LIBUSB_SUCCESS:
		return UsbStatus::Ok;
	case LIBUSB_ERROR_TIMEOUT:
		return UsbStatus::Timeout;
	case LIBUSB_ERROR_PIPE:
		return UsbStatus::Stall;
	case LIBUSB_ERROR_NO_DEVICE:
		return UsbStatus::NoDevice;
	case LIBUSB_ERROR_OVERFLOW:
		return UsbStatus::Overflow;
	default:
		return UsbStatus::Error;
	}
}

// How a transfer ended. On Windows a handle whose device went away fails
// every transfer at once, with nothing moved, as IO (WinUSB's
// ERROR_BAD_COMMAND, libusb's winusbx_submit_bulk_transfer), and goes on
// failing once the device is back: it reaches no device. Elsewhere libusb
// says NO_DEVICE itself.
UsbStatus TransferStatusOf(int error, int transferred)
{
#ifdef _WIN32
	if (error == LIBUSB_ERROR_IO && transferred <= 0)
		return UsbStatus::NoDevice;
#else
	(void)transferred;
#endif
	return StatusOf(error);
}

// libusb counts bytes in int: a longer transfer is refused.
bool FitsInt(std::size_t size)
{
	return size <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

std::unique_ptr<LibusbTransport> LibusbTransport::Claim(const ChosenDevice &chosen, int *error)
{
	int ignored = 0;
	int &result = error != nullptr ? *error : ignored;
	std::unique_ptr<LibusbTransport> transport(new LibusbTransport());
	libusb_device_handle *handle = chosen.handle;
	const UsbtmcInterface &interface = chosen.device.interface;
	transport->handle_ = handle;
	transport->interface_ = interface;

	// A bound kernel driver (usbtmc on Linux) is detached while the interface
	// is claimed; elsewhere libusb says the call is not supported.
	result = libusb_set_auto_detach_kernel_driver(handle, 1);
	if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NOT_SUPPORTED)
		return nullptr;
	// Setting a configuration resets the device's state: only when it differs.
	// The alternate setting is left as it is.
	if ((result = ConfigurationReachable(handle, interface)) != LIBUSB_SUCCESS)
		return nullptr;
	int current = 0;
	if ((result = libusb_get_configuration(handle, &current)) != LIBUSB_SUCCESS)
		return nullptr;
	if (current != interface.configuration &&
	    (result = libusb_set_configuration(handle, interface.configuration)) != LIBUSB_SUCCESS)
		return nullptr;
	if ((result = libusb_claim_interface(handle, interface.number)) != LIBUSB_SUCCESS)
		return nullptr;
	transport->claimed_ = true;
	return transport;
}

LibusbTransport::~LibusbTransport()
{
	if (handle_ == nullptr)
		return;
	// Releasing the interface, rather than only closing the handle, is what
	// makes libusb attach the kernel driver it detached (usbtmc on Linux)
	// again. Nothing is sent to the instrument.
	if (claimed_)
		libusb_release_interface(handle_, interface_.number);
	libusb_close(handle_);
}

UsbResult LibusbTransport::ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                     std::uint16_t index, unsigned char *data, std::uint16_t length, unsigned timeoutMs)
{
	const int result =
	        libusb_control_transfer(handle_, requestType, request, value, index, data, length, timeoutMs);
	if (result < 0)
		return {TransferStatusOf(result, 0), 0};
	return {UsbStatus::Ok, static_cast<std::size_t>(result)};
}

UsbResult LibusbTransport::BulkOut(const unsigned char *data, std::size_t length, unsigned timeoutMs)
{
	if (!FitsInt(length))
		return {UsbStatus::Error, 0};
	int transferred = 0;
	// libusb takes a non-const buffer for both directions; an OUT transfer
	// only reads it.
	const int result = libusb_bulk_transfer(handle_, interface_.bulkOut, const_cast<unsigned char *>(data),
	                                        static_cast<int>(length), &transferred, timeoutMs);
	return {TransferStatusOf(result, transferred), static_cast<std::size_t>(std::max(transferred, 0))};
}

UsbResult LibusbTransport::BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs)
{
	if (!FitsInt(capacity))
		return {UsbStatus::Error, 0};
	int transferred = 0;
	const int result = libusb_bulk_transfer(handle_, interface_.bulkIn, data, static_cast<int>(capacity),
	                                        &transferred, timeoutMs);
	return {TransferStatusOf(result, transferred), static_cast<std::size_t>(std::max(transferred, 0))};
}

UsbResult LibusbTransport::InterruptIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs)
{
	if (interface_.interruptIn == 0 || !FitsInt(capacity))
		return {UsbStatus::Error, 0};
	int transferred = 0;
	const int result = libusb_interrupt_transfer(handle_, interface_.interruptIn, data, static_cast<int>(capacity),
	                                             &transferred, timeoutMs);
	return {TransferStatusOf(result, transferred), static_cast<std::size_t>(std::max(transferred, 0))};
}

UsbStatus LibusbTransport::ClearHalt(Endpoint endpoint)
{
	return StatusOf(libusb_clear_halt(handle_, interface_.EndpointAddress(endpoint)));
}

bool LibusbTransport::CancelledReadsKeepTheirBytes() const
{
	// Linux's usbfs reports what a cancelled URB moved (actual_length);
	// Microsoft does not document what WinUSB reports for a cancelled read
	// (CancelIoEx).
#ifdef _WIN32
	return false;
#else
	return true;
#endif
}

UsbStatus LibusbTransport::ResetDevice()
{
	// libusb restores the configuration and the claimed interface after the
	// reset; NOT_FOUND means the device must be looked up again. From a
	// transfer or a clear-halt NOT_FOUND is an endpoint the backend does not
	// know (libusb 1.0.26 on Windows, for an interface whose number is not
	// its position): an error, the instrument still there.
	const int reset = libusb_reset_device(handle_);
	return reset == LIBUSB_ERROR_NOT_FOUND ? UsbStatus::NoDevice : StatusOf(reset);
}
