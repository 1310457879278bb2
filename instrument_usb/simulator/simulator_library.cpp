// The instrument library backed by a simulated instrument, for trying the
// console without hardware. One device, number 0: the instrument that
// instrument-sim attaches first, SIM0001, 1209:0001, on port 1-1.
// INSTRUMENT_USB_DEVICE may choose it by any of these. A value that names
// another serial number gets an instrument with that serial number, and
// says so on standard error; one that names another port or VID:PID
// matches nothing, as it would with the USBTMC library, and there is no
// device.
//
//   Vendor_Request_Read  request 9 stores up to four status bytes (see
//                        SimulatedInstrument::ReadStatus); any other fails
//   WriteUSB type 1      executes the bytes as a SCPI message
//   WriteUSB type 2      requests the reply to the message's queries
//   ReadUSB              delivers it; fails when none is waiting
#include "device_filter.h"
#include "shown_text.h"
#include "simulated_instrument.h"

#include <InstrumentUsb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr int kDevice = 0;
constexpr int kStatusRequest = 9;
constexpr char kSerial[] = "SIM0001";
constexpr char kPortPath[] = "1-1";
constexpr std::uint16_t kVendorId = 0x1209, kProductId = 0x0001;

// The serial number of the instrument INSTRUMENT_USB_DEVICE chooses; empty
// when it names one that is not here. Said on standard error where it is
// not SIM0001's.
std::string ChosenSerial()
{
	const std::string value = SettingText(std::getenv("INSTRUMENT_USB_DEVICE"));
	const DeviceFilter filter = DeviceFilterFrom(value.c_str());
	const bool ours =
	        (filter.kind != DeviceFilter::Kind::VidPid && filter.kind != DeviceFilter::Kind::VidPidSerial) ||
	        (filter.vendor == kVendorId && filter.product == kProductId);
	std::string serial = kSerial;
	if (filter.kind == DeviceFilter::Kind::Serial || filter.kind == DeviceFilter::Kind::VidPidSerial)
		serial = filter.serial;
	if (!ours || (filter.kind == DeviceFilter::Kind::PortPath && filter.portPath != kPortPath)) {
		std::fprintf(stderr,
		             "InstrumentUsb: INSTRUMENT_USB_DEVICE=%s matches none of: %s (the simulated instrument, "
		             "1209:0001 on port %s)\n",
		             ShownText(value).c_str(), kSerial, kPortPath);
		return {};
	}
	if (serial != kSerial)
		std::fprintf(stderr,
		             "InstrumentUsb: the simulated instrument is %s, as INSTRUMENT_USB_DEVICE=%s chooses\n",
		             ShownText(serial).c_str(), ShownText(value).c_str());
	return serial;
}

// The instrument, made at the first call; null when the setting chose none.
SimulatedInstrument *Chosen()
{
	static const std::unique_ptr<SimulatedInstrument> instrument = []() -> std::unique_ptr<SimulatedInstrument> {
		const std::string serial = ChosenSerial();
		if (serial.empty())
			return nullptr;
		return std::make_unique<SimulatedInstrument>(serial);
	}();
	return instrument.get();
}

SimulatedInstrument &Instrument()
{
	return *Chosen();
}

}  // namespace

extern "C" {

int GetDeviceNum(void)
{
	return Chosen() != nullptr ? 1 : 0;
}

int Vendor_Request_Read(int device, int request, int /*value*/, int /*index*/, int length, unsigned char *data)
{
	if (device != kDevice || Chosen() == nullptr || request != kStatusRequest || length < 0 ||
	    (length > 0 && data == nullptr))
		return 0;
	unsigned char status[SimulatedInstrument::kStatusBytes];
	Instrument().ReadStatus(status);
	const std::size_t count = std::min(sizeof status, static_cast<std::size_t>(length));
	std::memcpy(data, status, count);
	return static_cast<int>(count);
}

int WriteUSB(int device, int messageType, int /*tag*/, int length, const unsigned char *data)
{
	if (device != kDevice || Chosen() == nullptr)
		return 0;
	switch (messageType) {
	case INSTRUMENT_USB_MSG_COMMAND:
		if (length < 0 || (length > 0 && data == nullptr))
			return 0;
		Instrument().Execute(
		        std::string_view(reinterpret_cast<const char *>(data), static_cast<std::size_t>(length)));
		return 1;
	case INSTRUMENT_USB_MSG_REPLY_REQUEST:
		// The request itself always goes out; with nothing to say, the
		// instrument then fails the read.
		Instrument().RequestReply();
		return 1;
	default:
		return 0;
	}
}

int ReadUSB(int device, int *length, unsigned char *data)
{
	if (device != kDevice || Chosen() == nullptr || length == nullptr || data == nullptr)
		return 0;
	std::size_t size = 0;
	if (!Instrument().TakeReply(data, size))
		return 0;
	*length = static_cast<int>(size);
	return 1;
}

}  // extern "C"
