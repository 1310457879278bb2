#include "message_exchange.h"

#include "dump.h"
#include "message.h"

#include <InstrumentUsb.h>

#include <cstring>

namespace {

constexpr int kDevice = 0;  // the only device the program talks to

// The library's contract: a reply is never longer than this, and the buffer
// it is stored in has exactly this size.
constexpr std::int32_t kReplyCapacity = INSTRUMENT_USB_MAX_REPLY;

// The tag the next message carries. Advanced by plain 32-bit addition: it
// wraps after 2^32 messages and is compared with nothing.
std::uint32_t nextTag = 1;

// Written only by ReadUSB, through its address.
std::int32_t replyLength = 0;
unsigned char replyBuffer[kReplyCapacity];

int TakeTag()
{
	const std::uint32_t tag = nextTag++;
	return static_cast<int>(tag);
}

// Sends `text` as a command; true when the library accepted it.
bool WriteCommand(const char *text)
{
	const auto length = static_cast<int>(std::strlen(text));
	// The tag is used up before the call, whatever its outcome.
	const int tag = TakeTag();
	if (WriteUSB(kDevice, INSTRUMENT_USB_MSG_COMMAND, tag, length, reinterpret_cast<const unsigned char *>(text)) !=
	    0)
		return true;
	ReportMessage("write usb failed\n");
	return false;
}

}  // namespace

void SendCommand(const char *text)
{
	WriteCommand(text);
}

void SendQuery(const char *text)
{
	if (WriteCommand(text))
		ReadReply();
}

void ReadReply()
{
	const int tag = TakeTag();
	if (WriteUSB(kDevice, INSTRUMENT_USB_MSG_REPLY_REQUEST, tag, 0, nullptr) == 0) {
		ReportMessage("write usb failed\n");
		return;
	}
	if (ReadUSB(kDevice, &replyLength, replyBuffer) == 0) {
		ReportMessage("read usb failed\n");
		return;
	}
	// A successful read uses up one more tag, which is never sent.
	TakeTag();
	// A library that reports more than the buffer holds gets only the buffer
	// dumped: nothing past its end is ever read.
	DumpBytes(replyBuffer, replyLength > kReplyCapacity ? kReplyCapacity : replyLength);
}
