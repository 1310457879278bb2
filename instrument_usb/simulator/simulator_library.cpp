// The instrument library backed by a simulated instrument, for trying the
// console without hardware. One device, number 0.
//
//   Vendor_Request_Read  request 9 stores up to four status bytes (see
//                        SimulatedInstrument::ReadStatus); any other fails
//   WriteUSB type 1      executes the bytes as a SCPI message
//   WriteUSB type 2      requests the reply to the message's queries
//   ReadUSB              delivers it; fails when none is waiting
#include "simulated_instrument.h"

#include <InstrumentUsb.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr int kDevice = 0;
constexpr int kStatusRequest = 9;

SimulatedInstrument &Instrument()
{
	static SimulatedInstrument instrument;
	return instrument;
}

}  // namespace

extern "C" {

int GetDeviceNum(void)
{
	return 1;
}

int Vendor_Request_Read(int device, int request, int /*value*/, int /*index*/, int length, unsigned char *data)
{
	if (device != kDevice || request != kStatusRequest || length < 0 || (length > 0 && data == nullptr))
		return 0;
	unsigned char status[SimulatedInstrument::kStatusBytes];
	Instrument().ReadStatus(status);
	const std::size_t count = std::min(sizeof status, static_cast<std::size_t>(length));
	std::memcpy(data, status, count);
	return static_cast<int>(count);
}

int WriteUSB(int device, int messageType, int /*tag*/, int length, const unsigned char *data)
{
	if (device != kDevice)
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
	if (device != kDevice || length == nullptr || data == nullptr)
		return 0;
	std::size_t size = 0;
	if (!Instrument().TakeReply(data, size))
		return 0;
	*length = static_cast<int>(size);
	return 1;
}

}  // extern "C"
