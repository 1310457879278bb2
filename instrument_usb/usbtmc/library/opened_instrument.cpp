#include "opened_instrument.h"

#include "device_choice.h"
#include "usbtmc_devices.h"

#include <libusb.h>

#include <optional>

std::unique_ptr<OpenedInstrument> OpenedInstrument::Open(libusb_context *context, const LibrarySettings &settings,
                                                         const DeviceFilter &filter, SessionClock &clock, int *error)
{
	int ignored = 0;
	int &result = error != nullptr ? *error : ignored;
	const UsbtmcDeviceList list(context);
	int openError = LIBUSB_ERROR_NOT_FOUND;  // none chosen, unless the chosen one cannot be opened
	std::optional<ChosenDevice> chosen = ChooseDevice(list, filter, &openError);
	if (!chosen || chosen->handle == nullptr) {
		result = openError;
		return nullptr;
	}
	std::unique_ptr<OpenedInstrument> opened(new OpenedInstrument());
	DeviceIdentity &identity = chosen->device.identity;
	if (identity.serial.empty())
		identity.serial = ReadStringDescriptor(chosen->handle, chosen->device.serialIndex);
	// How many attached instruments have its VID:PID and serial number,
	// itself counted as it is, never opened again.
	const auto sharing = [&](DeviceFilter binding) {
		binding.portPath.clear();
		return CountMatching(list, binding, chosen->device.device, &identity);
	};
	if (filter.kind == DeviceFilter::Kind::Instrument) {
		// Found again by its serial number alone: where a twin has come
		// since, which of them it is cannot be told.
		if (filter.portPath.empty() && sharing(filter) > 1) {
			libusb_close(chosen->handle);
			result = kErrorTwins;
			return nullptr;
		}
		opened->binding_ = filter;
	} else {
		opened->binding_ = BindingFor(identity, false, filter.kind == DeviceFilter::Kind::PortPath);
		if (opened->binding_.portPath.empty() && sharing(opened->binding_) > 1)
			opened->binding_ = BindingFor(identity, true, false);
	}
	opened->deviceIdentity_ = identity;
	opened->device_ = chosen->device.device;
	opened->transport_ = LibusbTransport::Claim(*chosen, &result);
	if (!opened->transport_)
		return nullptr;
	if (!settings.traceFile.empty()) {
		// What the device is, for a replay of the trace: its strings are
		// read only when it is traced.
		const TracedDevice traced = {identity.vendor, identity.product,
		                             ReadStringDescriptor(chosen->handle, chosen->device.manufacturerIndex),
		                             ReadStringDescriptor(chosen->handle, chosen->device.productIndex),
		                             identity.serial};
		opened->trace_ = TracingTransport::Open(*opened->transport_, settings.traceFile, traced);
	}
	UsbTransport &transport = opened->trace_ ? static_cast<UsbTransport &>(*opened->trace_) : *opened->transport_;
	opened->session_ = std::make_unique<UsbtmcSession>(
	        transport, clock, UsbtmcTimeouts::ForTransferTimeout(settings.transferTimeoutMs));
	opened->session_->SkipLeftReplies();
	return opened;
}

bool OpenedInstrument::StillAttached(libusb_context *context) const
{
	if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0)
		return true;
	libusb_device **devices = nullptr;
	const ssize_t count = libusb_get_device_list(context, &devices);
	if (count < 0)
		return true;  // cannot tell: the next transfer will
	bool listed = false;
	for (ssize_t i = 0; i < count && !listed; ++i)
		listed = devices[i] == device_;
	libusb_free_device_list(devices, 1);
	return listed;
}

DeviceFilter OpenedInstrument::Identity() const
{
	return binding_;
}
