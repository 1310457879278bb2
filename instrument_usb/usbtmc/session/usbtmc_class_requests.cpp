// The session's class requests for the bench tools: GET_CAPABILITIES, the
// clear, and the USB488 requests. They share the session's pipes, time
// budget and bTags with the message exchange, and print nothing; the clear
// is the recovery ladder's own.
#include "usbtmc_session.h"

#include <algorithm>
#include <vector>

using namespace usbtmc;

// An interface request that answers with a USBTMC_status first.
UsbtmcSession::RequestResult UsbtmcSession::ControlRequest(const char *step, std::uint8_t request, std::uint16_t value,
                                                           unsigned char *answer, std::uint16_t size, std::size_t &got)
{
	const Deadline deadline(pipes_.Clock(), pipes_.Timeouts().CallTransfersMs());
	const UsbResult result = pipes_.Control(kRequestTypeClassInterfaceIn, request, value, pipes_.Interface().number,
	                                        answer, size, deadline.Wait(pipes_.Timeouts().transferMs));
	got = result.transferred;
	if (result.status != UsbStatus::Ok)
		return RequestResult::Failed(step, result.status);
	if (got < 1)
		return RequestResult::Failed(step, UsbStatus::Error);  // not even a status byte
	return RequestResult::Answered(step, answer[0]);
}

UsbtmcSession::RequestResult UsbtmcSession::GetCapabilities(Capabilities &capabilities)
{
	unsigned char answer[kCapabilitiesReplySize] = {};
	std::size_t got = 0;
	const RequestResult result =
	        ControlRequest(RequestName(kGetCapabilities), kGetCapabilities, 0, answer, sizeof answer, got);
	if (result.ok)
		capabilities = ParseCapabilities(answer, got, pipes_.Interface().Usb488());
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
	// A notification that waits already answers an earlier request (one a
	// process before gave up on, say): it is read and dropped first, a
	// service request kept.
	if (pipes_.Interface().HasInterruptIn()) {
		for (int left = kStaleNotificationsDropped; left > 0; --left) {
			unsigned char notification[kStatusNotificationSize] = {};
			if (ReadNotification(notification, Deadline(pipes_.Clock(), kStaleNotificationWaitMs)).status !=
			    UsbStatus::Ok)
				break;
		}
	}
	statusTag_ = statusTag_ >= kLastStatusTag ? kFirstStatusTag : static_cast<std::uint8_t>(statusTag_ + 1);
	const std::uint8_t tag = statusTag_;
	unsigned char answer[kReadStatusByteReplySize] = {};
	std::size_t got = 0;
	RequestResult result =
	        ControlRequest(RequestName(kReadStatusByte), kReadStatusByte, tag, answer, sizeof answer, got);
	if (!result.ok)
		return result;
	if (!pipes_.Interface().HasInterruptIn()) {
		if (got < kReadStatusByteReplySize)
			return RequestResult::Failed("READ_STATUS_BYTE", UsbStatus::Error);  // no status byte in it
		statusByte = answer[2];
		return result;
	}
	// The notification that carries our bTag; an older one is skipped, and
	// a service request kept.
	const Deadline deadline(pipes_.Clock(), pipes_.Timeouts().transferMs);
	while (!deadline.Passed()) {
		unsigned char notification[kStatusNotificationSize] = {};
		const UsbResult read = ReadNotification(notification, deadline);
		if (read.status != UsbStatus::Ok)
			return RequestResult::Failed("the interrupt-IN notification", read.status);
		if (read.transferred >= kStatusNotificationSize && notification[0] == (kStatusNotification | tag)) {
			statusByte = notification[1];
			return result;
		}
	}
	return RequestResult::Failed("the interrupt-IN notification", UsbStatus::Timeout);
}

UsbtmcSession::RequestResult UsbtmcSession::WaitForServiceRequest(unsigned ms, std::uint8_t &statusByte)
{
	const Deadline deadline(pipes_.Clock(), ms);
	while (!serviceRequest_ && !deadline.Passed()) {
		unsigned char notification[kStatusNotificationSize] = {};
		const UsbResult read = ReadNotification(notification, deadline);
		if (read.status != UsbStatus::Ok && read.status != UsbStatus::Timeout)
			return RequestResult::Failed("the interrupt-IN notification", read.status);
	}
	if (!serviceRequest_)
		return RequestResult::Failed("a service request", UsbStatus::Timeout);
	statusByte = *serviceRequest_;
	serviceRequest_.reset();
	return RequestResult::Done("a service request");
}

// One interrupt-IN packet, within `deadline`, read whole: a firmware may
// pad a notification to fill it. Its first two bytes, the notification,
// go to `notification`; a service request is kept.
UsbResult UsbtmcSession::ReadNotification(unsigned char (&notification)[kStatusNotificationSize],
                                          const Deadline &deadline)
{
	std::vector<unsigned char> packet(
	        std::max(std::size_t{pipes_.Interface().interruptInMaxPacket}, std::size_t{kStatusNotificationSize}));
	const UsbResult read =
	        pipes_.InterruptIn(packet.data(), packet.size(), deadline.Wait(pipes_.Timeouts().transferMs));
	if (read.status != UsbStatus::Ok)
		return read;
	std::copy_n(packet.begin(), std::min(read.transferred, std::size_t{kStatusNotificationSize}), notification);
	if (read.transferred >= kStatusNotificationSize && notification[0] == kServiceRequestNotification)
		serviceRequest_ = notification[1];
	return read;
}

UsbtmcSession::RequestResult UsbtmcSession::Clear()
{
	// Whatever the device held is gone: no reply is under way.
	replyRequested_ = false;
	zlps_.TransferEnded();
	return recovery_.Clear(Deadline(pipes_.Clock(), pipes_.Timeouts().CallTransfersMs()));
}

UsbtmcSession::RequestResult UsbtmcSession::Trigger()
{
	const Deadline deadline(pipes_.Clock(), pipes_.Timeouts().CallTransfersMs());
	const UsbStatus sent = SendBulkOut(kTrigger, NextBulkTag(), 0, 0, nullptr, 0, deadline);
	if (sent != UsbStatus::Ok)
		return RequestResult::Failed("TRIGGER on Bulk-OUT", pipes_.DeviceGone() ? UsbStatus::NoDevice : sent);
	return RequestResult::Done("TRIGGER on Bulk-OUT");
}
