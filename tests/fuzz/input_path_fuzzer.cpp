// The console's input path: arbitrary bytes as standard input through the
// real line handling and dispatch, against an in-process instrument library
// that checks every call it gets.
//
// Input: one byte that sets the library's behaviour (bit 0: no device; the
// rest seeds which calls fail), then standard input.
//
// Checked: the texts sent are those an independent reading of the input
// gives (999-character cut, CR before LF, NUL, exit/quit, empty lines), in
// order; none holds a NUL or a line feed or exceeds 999 bytes; a query's
// reply request and read follow exactly when they should; tags run on by the
// rules of the message exchange; the exit status is right; with no device
// no input is read at all.
#include "command_loop.h"

#include <InstrumentUsb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kLongestLine = 999;

[[noreturn]] void Fail(const char *what)
{
	std::fprintf(stderr, "input path: %s\n", what);
	std::abort();
}

void Check(bool condition, const char *what)
{
	if (!condition)
		Fail(what);
}

enum class Expect { Command, ReplyRequest, Read };

struct FakeLibrary {
	bool noDevice = false;
	std::uint32_t random = 1;
	bool tagKnown = false;  // the program's tag runs on from run to run
	std::uint32_t nextTag = 0;
	Expect expect = Expect::Command;
	std::vector<std::string> sent;

	// About one call in four fails.
	bool Succeeds()
	{
		random ^= random << 13;
		random ^= random >> 17;
		random ^= random << 5;
		return (random & 3) != 0;
	}

	void CheckTag(int tag)
	{
		if (!tagKnown) {
			tagKnown = true;
			nextTag = static_cast<std::uint32_t>(tag);
		}
		Check(static_cast<std::uint32_t>(tag) == nextTag, "a message carries the wrong tag");
		++nextTag;
	}
} library;

bool IsWord(const char *text, std::size_t length, const char *lowerWord)
{
	if (length != 4)
		return false;
	for (std::size_t i = 0; i < 4; ++i) {
		const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
		if (c != lowerWord[i])
			return false;
	}
	return true;
}

// What the console must send for this input, found without its code.
void ExpectedTexts(const std::uint8_t *input, std::size_t size, std::vector<std::string> &texts)
{
	texts.assign(1, "*IDN?");
	std::size_t at = 0;
	while (at < size) {
		const auto *lineFeed = static_cast<const std::uint8_t *>(std::memchr(input + at, '\n', size - at));
		const std::size_t end = lineFeed != nullptr ? static_cast<std::size_t>(lineFeed - input) : size;
		const char *line = reinterpret_cast<const char *>(input + at);
		std::size_t length = end - at;
		at = lineFeed != nullptr ? end + 1 : end;
		if (lineFeed != nullptr && length > 0 && length <= kLongestLine && line[length - 1] == '\r')
			--length;
		length = std::min(length, kLongestLine);
		if (const void *nul = std::memchr(line, '\0', length))
			length = static_cast<std::size_t>(static_cast<const char *>(nul) - line);
		if (IsWord(line, length, "exit") || IsWord(line, length, "quit"))
			break;
		if (length > 0)
			texts.emplace_back(line, length);
	}
}

}  // namespace

extern "C" {

int GetDeviceNum(void)
{
	return library.noDevice ? 0 : 1;
}

int Vendor_Request_Read(int device, int request, int value, int index, int length, unsigned char *data)
{
	Check(device == 0 && request == 9 && value == 0 && index == 0 && length == 4 && data != nullptr,
	      "unexpected vendor read");
	static const unsigned char kStatus[4] = {0x01, 0x02, 0x03, 0x04};
	std::memcpy(data, kStatus, sizeof kStatus);
	return library.Succeeds() ? 1 : 0;
}

int WriteUSB(int device, int messageType, int tag, int length, const unsigned char *data)
{
	Check(device == 0, "a device other than 0");
	library.CheckTag(tag);
	const bool ok = library.Succeeds();
	if (messageType == INSTRUMENT_USB_MSG_COMMAND) {
		Check(library.expect == Expect::Command, "a command where a reply request belongs");
		Check(data != nullptr && length > 0 && static_cast<std::size_t>(length) <= kLongestLine,
		      "a command of a bad length");
		Check(std::memchr(data, '\0', static_cast<std::size_t>(length)) == nullptr, "a NUL sent");
		Check(std::memchr(data, '\n', static_cast<std::size_t>(length)) == nullptr, "a line feed sent");
		const std::string text(reinterpret_cast<const char *>(data), static_cast<std::size_t>(length));
		library.sent.push_back(text);
		if (ok && text.find('?') != std::string::npos)
			library.expect = Expect::ReplyRequest;
	} else {
		Check(messageType == INSTRUMENT_USB_MSG_REPLY_REQUEST, "an unknown message type");
		Check(library.expect == Expect::ReplyRequest, "a reply request out of place");
		Check(length == 0 && data == nullptr, "a reply request with data");
		library.expect = ok ? Expect::Read : Expect::Command;
	}
	return ok ? 1 : 0;
}

int ReadUSB(int device, int *length, unsigned char *data)
{
	Check(device == 0 && length != nullptr && data != nullptr, "bad read arguments");
	Check(library.expect == Expect::Read, "a read without a reply request");
	library.expect = Expect::Command;
	if (!library.Succeeds())
		return 0;
	++library.nextTag;  // a successful read uses up one tag more
	const int size = static_cast<int>(library.random % 20);  // one line or two
	std::memset(data, 'r', static_cast<std::size_t>(size));
	*length = size;
	return 1;
}

int LLVMFuzzerInitialize(int *, char ***)
{
	// Dump lines are of no interest here.
	if (std::freopen("/dev/null", "w", stdout) == nullptr)
		Fail("cannot silence standard output");
	return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 1)
		return 0;
	library.noDevice = (data[0] & 1) != 0;
	library.random = 0x9E3779B9u ^ data[0];
	library.expect = Expect::Command;
	library.sent.clear();
	const std::uint8_t *input = data + 1;
	const std::size_t inputSize = size - 1;

	// A copy, so that an input of 0 bytes still has an address.
	std::vector<char> bytes(input, input + inputSize);
	bytes.push_back('\0');
	std::FILE *stream = fmemopen(bytes.data(), inputSize > 0 ? inputSize : 1, "r");
	if (inputSize == 0)
		std::fgetc(stream);  // an empty stream: at its end from the start
	const long before = std::ftell(stream);
	const int status = RunConsole(stream);
	const long after = std::ftell(stream);
	std::fclose(stream);

	if (library.noDevice) {
		Check(status == 1, "no device, yet not status 1");
		Check(library.sent.empty() && after == before, "no device, yet it went on");
		return 0;
	}
	Check(status == 0, "the loop ended with a status other than 0");
	Check(library.expect == Expect::Command, "a query left unfinished");
	static std::vector<std::string> expected;
	ExpectedTexts(input, inputSize, expected);
	Check(library.sent == expected, "the texts sent differ from the input's lines");
	// What this input allocated is freed with it: libFuzzer then has no
	// leak to look for.
	library.sent = {};
	expected = {};
	return 0;
}

}  // extern "C"
