#include "command_loop.h"

#include "dump.h"
#include "line_editor.h"
#include "line_input.h"
#include "message.h"
#include "message_exchange.h"
#include "platform.h"

#include <InstrumentUsb.h>

#include <cstring>

namespace {

constexpr int kDevice = 0;

// The start-up vendor read: request 9, value 0, index 0, four bytes.
constexpr int kStartupRequest = 9;
constexpr int kStartupValue = 0;
constexpr int kStartupIndex = 0;
constexpr int kStartupLength = 4;
constexpr int kVendorReplySize = 128;

constexpr int kExitNoDevice = 1;
constexpr int kExitByUser = 0;

// Folds only A-Z: the comparison must not depend on a locale.
char AsciiLower(char c)
{
	return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(const char *text, const char *lowerWord)
{
	for (; *text != '\0' && *lowerWord != '\0'; ++text, ++lowerWord)
		if (AsciiLower(*text) != *lowerWord)
			return false;
	return *text == '\0' && *lowerWord == '\0';
}

bool IsEndWord(const char *line)
{
	return EqualsIgnoringAsciiCase(line, "exit") || EqualsIgnoringAsciiCase(line, "quit");
}

void StartUp()
{
	unsigned char vendorReply[kVendorReplySize] = {};  // cleared: no stale bytes in the dump
	// Its result is not looked at: the four bytes are dumped whatever happened.
	Vendor_Request_Read(kDevice, kStartupRequest, kStartupValue, kStartupIndex, kStartupLength, vendorReply);
	DumpBytes(vendorReply, kStartupLength);
	SendQuery("*IDN?");
}

int RunCommandLoop(std::FILE *input, LineEditor &editor)
{
	const bool dropCrBeforeLf = InputKeepsCrBeforeLf();
	char lineBuffer[kLineBufferSize];
	for (;;) {
		std::fflush(stdout);
		const LineStatus status = editor.Active()
		        ? editor.Read(lineBuffer, sizeof lineBuffer, dropCrBeforeLf)
		        : ReadLine(input, lineBuffer, sizeof lineBuffer, dropCrBeforeLf);
		if (status == LineStatus::EndOfInput)
			return kExitByUser;
		if (IsEndWord(lineBuffer))
			return kExitByUser;
		if (lineBuffer[0] == '\0')
			continue;
		if (std::strchr(lineBuffer, '?') != nullptr)
			SendQuery(lineBuffer);
		else
			SendCommand(lineBuffer);
	}
}

}  // namespace

int RunConsole(std::FILE *input)
{
	PrepareStandardStreams();
	if (GetDeviceNum() == 0) {
		ReportMessage("no devices");
		return kExitNoDevice;
	}
	// Only for a person at a terminal. It has the terminal from before the
	// start-up query: what is typed while the instrument answers it waits,
	// unechoed, for the editor to show it under the replies.
	LineEditor editor(input);
	StartUp();
	return RunCommandLoop(input, editor);
}
