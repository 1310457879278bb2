/*
 * Builds the instrument from the bottom up: the chosen device, its claimed interface, an optional
 * trace, then the session on top. Failing to choose, open or claim gives null, and the partly
 * built object is freed on return.
 */
#include "opened_instrument.h"

#include "device_choice.h"
#include "usbtmc_devices.h"

#include <libusb.h>

#include <optional>

std::unique_ptr<OpenedInstrument> OpenedInstrument::Open(libusb_context *context, const LibrarySettings &settings,
                                                         SessionClock &clock, int *error)
{
	int ignored = 0;
	// Lets the steps below write a result without checking for null.
	int &result = error != nullptr ? *error : ignored;
	const UsbtmcDeviceList list(context);
	int openError = LIBUSB_ERROR_NOT_FOUND;  // none chosen, unless the chosen one cannot be opened
	const std::optional<ChosenDevice> chosen = ChooseDevice(list, settings.device, &openError);
	if (!chosen || chosen->handle == nullptr) {
		result = openError;
		return nullptr;
	}
	std::unique_ptr<OpenedInstrument> opened(new OpenedInstrument());
	opened->transport_ = LibusbTransport::Claim(*chosen, &result);
	if (!opened->transport_)
		return nullptr;
	if (!settings.traceFile.empty())
		opened->trace_ = TracingTransport::Open(*opened->transport_, settings.traceFile);
	// When no trace was opened, the session uses the transport directly.
	UsbTransport &transport = opened->trace_ ? static_cast<UsbTransport &>(*opened->trace_) : *opened->transport_;
	opened->session_ = std::make_unique<UsbtmcSession>(
	        transport, clock, UsbtmcTimeouts::ForTransferTimeout(settings.transferTimeoutMs));
	return opened;
}
