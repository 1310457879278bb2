/*
 * Passes the host's transfers to the device model and turns each outcome into a USB status and
 * elapsed virtual time. The transfer methods check `unplugged` before they touch the model, then
 * give its outcome to Finish, which advances nowUs_. ClearHalt and ResetDevice act on the model
 * directly and take no time.
 */
#include "fake_usbtmc_transport.h"

using Outcome = UsbtmcDeviceModel::Outcome;

UsbResult FakeUsbtmcTransport::Finish(Outcome outcome, std::size_t length, unsigned timeoutMs)
{
	// Charged whatever the outcome: a NAK with a 10 ms timeout costs 125 + 10000 = 10125
	// microseconds.
	nowUs_ += kMicroframeUs;
	switch (outcome) {
	case Outcome::Ok:
		return {UsbStatus::Ok, length};
	case Outcome::Stall:
		return {UsbStatus::Stall, 0};
	case Outcome::Overflow:
		return {UsbStatus::Overflow, length};
	case Outcome::Nak:
		break;
	}
	// Widened before multiplying, since a long timeout in microseconds can exceed 32 bits.
	nowUs_ += std::uint64_t{timeoutMs} * 1000;
	return {UsbStatus::Timeout, length};
}

UsbResult FakeUsbtmcTransport::ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                         std::uint16_t index, unsigned char *data, std::uint16_t length,
                                         unsigned timeoutMs)
{
	if (unplugged)
		return {UsbStatus::NoDevice, 0};
	const UsbtmcDeviceModel::Transfer transfer = model_.Control(requestType, request, value, index, data, length);
	return Finish(transfer.outcome, transfer.length, timeoutMs);
}

UsbResult FakeUsbtmcTransport::BulkOut(const unsigned char *data, std::size_t length, unsigned timeoutMs)
{
	// Recorded before the unplugged check, so attempts on a missing device are listed too.
	bulkOut.emplace_back(data, data + length);
	if (unplugged)
		return {UsbStatus::NoDevice, 0};
	const Outcome outcome = model_.BulkOut(data, length);
	return Finish(outcome, outcome == Outcome::Ok ? length : 0, timeoutMs);
}

UsbResult FakeUsbtmcTransport::BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs)
{
	bulkInLengths.push_back(capacity);
	if (unplugged)
		return {UsbStatus::NoDevice, 0};
	const UsbtmcDeviceModel::Transfer transfer = model_.BulkIn(data, capacity);
	const UsbResult result = Finish(transfer.outcome, transfer.length, timeoutMs);
	// Finish reports the bytes that came before the timeout; here the count is dropped, though
	// `data` may already hold them.
	if (result.status == UsbStatus::Timeout && !cancelledReadsKeepBytes)
		return {UsbStatus::Timeout, 0};
	return result;
}

UsbResult FakeUsbtmcTransport::InterruptIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs)
{
	if (unplugged)
		return {UsbStatus::NoDevice, 0};
	// Without the endpoint the call fails at once, and the clock does not move.
	if (!model_.HasInterruptIn())
		return {UsbStatus::Error, 0};
	const UsbtmcDeviceModel::Transfer transfer = model_.InterruptIn(data, capacity);
	return Finish(transfer.outcome, transfer.length, timeoutMs);
}

UsbStatus FakeUsbtmcTransport::ClearHalt(Endpoint endpoint)
{
	if (unplugged)
		return UsbStatus::NoDevice;
	model_.ClearHalt(Interface().EndpointAddress(endpoint));
	return UsbStatus::Ok;
}

UsbStatus FakeUsbtmcTransport::ResetDevice()
{
	if (unplugged)
		return UsbStatus::NoDevice;
	model_.Reset();
	return UsbStatus::Ok;
}
