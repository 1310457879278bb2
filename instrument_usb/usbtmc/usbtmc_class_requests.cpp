// The session's class requests for the bench tools: GET_CAPABILITIES, the
// clear, and the USB488 requests. They share the session's transport, time
// budget and bTags with the message exchange, and print nothing.
#include "usbtmc_session.h"

using namespace usbtmc;

namespace {

UsbtmcSession::RequestResult Failed(const char *step, UsbStatus transfer)
{
	UsbtmcSession::RequestResult result;
	result.step = step;
	result.transfer = transfer;
	return result;
}

UsbtmcSession::RequestResult Answered(const char *step, std::uint8_t status)
{
	UsbtmcSession::RequestResult result;
	result.ok = status == kStatusSuccess;
	result.step = step;
	result.answered = true;
	result.status = status;
	return result;
}

}  // namespace

// An interface request that answers with a USBTMC_status first.
UsbtmcSession::RequestResult UsbtmcSession::ControlRequest(const char *step, std::uint8_t request, std::uint16_t value,
                                                           unsigned char *answer, std::uint16_t size, std::size_t &got)
{
	const Deadline deadline(clock_, timeouts_.CallTransfersMs());
	const UsbResult result =
	        transport_.ControlIn(kRequestTypeClassInterfaceIn, request, value, transport_.InterfaceNumber(), answer,
	                             size, deadline.Wait(timeouts_.transferMs));
	got = result.transferred;
	if (!Succeeded(result.status))
		return Failed(step, result.status);
	if (got < 1)
		return Failed(step, UsbStatus::Error);  // not even a status byte
	return Answered(step, answer[0]);
}

UsbtmcSession::RequestResult UsbtmcSession::GetCapabilities(Capabilities &capabilities)
{
	unsigned char answer[kCapabilitiesReplySize] = {};
	std::size_t got = 0;
	const RequestResult result =
	        ControlRequest(RequestName(kGetCapabilities), kGetCapabilities, 0, answer, sizeof answer, got);
	if (result.ok)
		capabilities = ParseCapabilities(answer, got, transport_.Usb488());
	return result;
}

UsbtmcSession::RequestResult UsbtmcSession::StatusRequest(std::uint8_t request, std::uint16_t value)
{
	unsigned char answer[kUsb488ReplySize] = {};
	std::size_t got = 0;
	return ControlRequest(RequestName(request), request, value, answer, sizeof answer, got);
}

UsbtmcSession::RequestResult UsbtmcSession::ReadStatusByte(std::uint8_t &statusByte)
{
	statusTag_ = statusTag_ >= kLastStatusTag ? kFirstStatusTag : static_cast<std::uint8_t>(statusTag_ + 1);
	const std::uint8_t tag = statusTag_;
	unsigned char answer[kReadStatusByteReplySize] = {};
	std::size_t got = 0;
	RequestResult result =
	        ControlRequest(RequestName(kReadStatusByte), kReadStatusByte, tag, answer, sizeof answer, got);
	if (!result.ok)
		return result;
	if (!transport_.HasInterruptIn()) {
		if (got < kReadStatusByteReplySize)
			return Failed("READ_STATUS_BYTE", UsbStatus::Error);  // no status byte in it
		statusByte = answer[2];
		return result;
	}
	// The notification that carries our bTag; an older one is skipped.
	const Deadline deadline(clock_, timeouts_.transferMs);
	while (!deadline.Passed()) {
		unsigned char notification[kStatusNotificationSize] = {};
		const UsbResult read =
		        transport_.InterruptIn(notification, sizeof notification, deadline.Wait(timeouts_.transferMs));
		if (!Succeeded(read.status))
			return Failed("the interrupt-IN notification", read.status);
		if (read.transferred == kStatusNotificationSize && notification[0] == (kStatusNotification | tag)) {
			statusByte = notification[1];
			return result;
		}
	}
	return Failed("the interrupt-IN notification", UsbStatus::Timeout);
}

// INITIATE_CLEAR, CHECK_CLEAR_STATUS until done (Bulk-IN drained when the
// device says it holds data), then Bulk-OUT's halt cleared, as the class
// wants after a clear. Recovery's last step before a reset, and `clear`.
UsbtmcSession::RequestResult UsbtmcSession::ClearDevice(const Deadline &deadline)
{
	const std::uint8_t interface = transport_.InterfaceNumber();
	UsbStatus transfer = UsbStatus::Ok;
	const std::uint8_t status = Initiate(kRequestTypeClassInterfaceIn, kInitiateClear, 0, interface,
	                                     kInitiateClearReplySize, deadline, &transfer);
	if (status == 0)
		return Failed("INITIATE_CLEAR", deviceGone_ ? UsbStatus::NoDevice : transfer);
	if (status != kStatusSuccess)
		return Answered("INITIATE_CLEAR", status);
	if (!WaitForStatus(kRequestTypeClassInterfaceIn, kCheckClearStatus, interface, kCheckClearReplySize, true,
	                   deadline))
		return Failed("CHECK_CLEAR_STATUS", deviceGone_ ? UsbStatus::NoDevice : UsbStatus::Timeout);
	const UsbStatus halt = transport_.ClearHalt(Endpoint::BulkOut);
	if (!Succeeded(halt))
		return Failed("CLEAR_FEATURE(ENDPOINT_HALT) on Bulk-OUT", halt);
	return Answered("INITIATE_CLEAR", kStatusSuccess);
}

UsbtmcSession::RequestResult UsbtmcSession::Clear()
{
	// Whatever the device held is gone: no reply is under way.
	replyRequested_ = false;
	transferEndOpen_ = false;
	return ClearDevice(Deadline(clock_, timeouts_.CallTransfersMs()));
}

UsbtmcSession::RequestResult UsbtmcSession::Trigger()
{
	Header header;
	header.msgId = kTrigger;
	header.tag = TakeTag();
	unsigned char encoded[kHeaderSize];
	EncodeHeader(header, encoded);
	const Deadline deadline(clock_, timeouts_.CallTransfersMs());
	const UsbStatus sent = SendBulkOut(encoded, kHeaderSize, header.tag, deadline);
	if (sent != UsbStatus::Ok)
		return Failed("TRIGGER on Bulk-OUT", deviceGone_ ? UsbStatus::NoDevice : sent);
	RequestResult result;
	result.ok = true;
	result.step = "TRIGGER on Bulk-OUT";
	return result;
}
