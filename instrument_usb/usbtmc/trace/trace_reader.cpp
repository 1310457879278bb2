/*
 * Turns the text of a wire trace back into a TraceRecording, or into an error that names the line
 * where reading stopped. ReadTrace walks the lines in order: it skips to the "device opened" line,
 * which ReadInterface takes apart, then gives the device line to ReadDevice and transfer lines to
 * ReadTransfer, up to the closing line or the end. The helpers cut string views out of the current
 * line, so what they return is valid while that line is. Words and field names must match those
 * tracing_transport.cpp writes, so a change of format concerns both files.
 */
#include "trace_reader.h"

#include "usbtmc_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <sstream>

namespace {

constexpr char kOpened[] = "# instrument-console wire trace: device opened; ";
constexpr char kDevice[] = "# device ";
constexpr char kClosed[] = "# device closed";

// A number in a word: decimal, or hex after 0x.
template <typename Number> bool Parse(std::string_view text, Number &value)
{
	int base = 10;
	if (text.starts_with("0x")) {
		text.remove_prefix(2);
		base = 16;
	}
	const char *end = text.data() + text.size();
	// from_chars checks the range of Number, so "0x182" fails for an 8-bit endpoint instead of
	// being cut to 0x82. The test for `stop` turns down trailing characters, as in "12x".
	const auto [stop, error] = std::from_chars(text.data(), end, value, base);
	return !text.empty() && error == std::errc() && stop == end;
}

// The value after "name=" among a line's words; empty when it has none.
std::string_view Field(const std::vector<std::string_view> &words, std::string_view name)
{
	// The '=' must follow the name directly, so a longer word that merely begins with the name
	// does not match. The first match wins.
	for (const std::string_view word : words)
		if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=')
			return word.substr(name.size() + 1);
	return {};
}

std::optional<UsbStatus> StatusOf(std::string_view word)
{
	// "done" and "short" both become Ok; how far a transfer got is kept in its `transferred` and
	// `asked`.
	static const std::map<std::string_view, UsbStatus> kWords = {
	        {"done", UsbStatus::Ok},     {"short", UsbStatus::Ok},      {"timeout", UsbStatus::Timeout},
	        {"stall", UsbStatus::Stall}, {"gone", UsbStatus::NoDevice}, {"overflow", UsbStatus::Overflow},
	        {"error", UsbStatus::Error},
	};
	const auto found = kWords.find(word);
	if (found == kWords.end())
		return std::nullopt;
	return found->second;
}

// A class request's number from the name the trace gives it.
std::optional<std::uint8_t> RequestByName(std::string_view name)
{
	// Tries every number a byte can hold against the protocol's own name table, so no second table
	// has to be kept here. "REQUEST" is the writer's placeholder for a nameless request and
	// identifies none, which is why it is left out.
	for (unsigned request = 0; request < 256; ++request)
		if (name != "REQUEST" && name == usbtmc::RequestName(static_cast<std::uint8_t>(request)))
			return static_cast<std::uint8_t>(request);
	return std::nullopt;
}

std::vector<std::string_view> Words(std::string_view line)
{
	std::vector<std::string_view> words;
	std::size_t at = 0;
	while (at < line.size()) {
		// A run of spaces gives no empty words, since a word is kept where end > at. The words are
		// views into `line`.
		const std::size_t space = line.find(' ', at);
		const std::size_t end = space == std::string_view::npos ? line.size() : space;
		if (end > at)
			words.push_back(line.substr(at, end - at));
		at = end + 1;
	}
	return words;
}

// "bytes=" is the line's last field: its hex bytes run to the end.
bool ReadBytes(std::string_view line, std::vector<unsigned char> &bytes)
{
	// A line without the field is valid and leaves `bytes` empty: a timeout that moved nothing has
	// none.
	const std::size_t at = line.find(" bytes=");
	if (at == std::string_view::npos)
		return true;
	for (const std::string_view word : Words(line.substr(at + 7))) {
		unsigned value = 0;
		// Each word must be exactly two hex digits. In "0G" the parse stops at the G, short of the
		// word's end, and the line is refused.
		const auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
		if (word.size() != 2 || error != std::errc() || stop != word.data() + word.size())
			return false;
		bytes.push_back(static_cast<unsigned char>(value));
	}
	return true;
}

// Takes a quoted string off the front of `rest` and undoes the \xHH escapes. `ok` is cleared on
// failure but not set back to true, so one flag can cover several calls in a row.
std::string Unquoted(std::string_view &rest, bool &ok)
{
	std::string text;
	if (rest.empty() || rest[0] != '"') {
		ok = false;
		return text;
	}
	std::size_t at = 1;
	for (; at < rest.size() && rest[at] != '"'; ++at) {
		// An escape is four characters: `at` moves three here and one in the loop's step. Thus
		// \x22A\x22 reads back as "A" with its quotes.
		if (rest[at] == '\\' && at + 3 < rest.size() && rest[at + 1] == 'x') {
			unsigned value = 0;
			std::from_chars(rest.data() + at + 2, rest.data() + at + 4, value, 16);
			text += static_cast<char>(value);
			at += 3;
		} else {
			text += rest[at];
		}
	}
	ok = ok && at < rest.size();
	// Also drops the closing quote, so that the caller finds the next field's name at the front.
	rest.remove_prefix(std::min(rest.size(), at + 1));
	return text;
}

// "N/M": two numbers (a length of what was asked, packet sizes, an
// endpoint and its packet size).
template <typename First, typename Second> bool ReadPair(std::string_view text, First &first, Second &second)
{
	const std::size_t slash = text.find('/');
	return slash != std::string_view::npos && Parse(text.substr(0, slash), first) &&
	        Parse(text.substr(slash + 1), second);
}

// "interface 0, Bulk-OUT 0x01, Bulk-IN 0x82, packets 512/512, high speed,
// USB488, configuration 1, interrupt-IN 0x83/8": parts apart by ", ", each
// a name and its value.
bool ReadInterface(std::string_view line, UsbtmcInterface &interface)
{
	// The bits are 1 interface, 2 Bulk-OUT, 4 Bulk-IN, 8 packets and 16 speed, together the 31
	// tested at the end. USB488, configuration and interrupt-IN set no bit because a trace may
	// lack them; a part with an unknown name is passed over.
	unsigned seen = 0;  // the parts every trace has, one bit each
	interface.configuration = 1;  // as every trace before the part said it
	interface.protocol = usbtmc::kProtocolUsbtmc;
	while (!line.empty()) {
		const std::size_t end = std::min(line.find(", "), line.size());
		const std::string_view part = line.substr(0, end);
		line.remove_prefix(std::min(line.size(), end + 2));
		// Split at the last space: "interrupt-IN 0x83/8" gives the name "interrupt-IN" and the
		// value "0x83/8". Parts without a value, such as "high speed", are therefore compared
		// whole below.
		const std::size_t space = part.rfind(' ');
		const std::string_view name = space == std::string_view::npos ? part : part.substr(0, space);
		const std::string_view value = space == std::string_view::npos ? "" : part.substr(space + 1);
		bool ok = true;
		if (name == "interface")
			ok = Parse(value, interface.number), seen |= 1;
		else if (name == "Bulk-OUT")
			ok = Parse(value, interface.bulkOut), seen |= 2;
		else if (name == "Bulk-IN")
			ok = Parse(value, interface.bulkIn), seen |= 4;
		else if (name == "packets")
			ok = ReadPair(value, interface.bulkOutMaxPacket, interface.bulkInMaxPacket), seen |= 8;
		else if (part == "high speed" || part == "full speed")
			interface.highSpeed = part == "high speed", seen |= 16;
		else if (part == "USB488")
			interface.protocol = usbtmc::kProtocolUsb488;
		else if (name == "configuration")
			ok = Parse(value, interface.configuration);
		else if (name == "interrupt-IN")
			ok = ReadPair(value, interface.interruptIn, interface.interruptInMaxPacket);
		if (!ok)
			return false;
	}
	return seen == 31;
}

bool ReadDevice(std::string_view line, TraceRecording &recording)
{
	// "1209:0001": four hex digits each, without 0x.
	const auto hex4 = [&line](std::size_t at, std::uint16_t &value) {
		const char *begin = line.data() + at;
		// Parse would take fewer digits and a 0x prefix; here all four characters have to be hex
		// digits. The size check below runs first, so that reading at 0 and 5 stays inside the
		// line.
		const auto [stop, error] = std::from_chars(begin, begin + 4, value, 16);
		return error == std::errc() && stop == begin + 4;
	};
	if (line.size() < 9 || line[4] != ':' || !hex4(0, recording.vendor) || !hex4(5, recording.product))
		return false;
	std::string_view rest = line.substr(9);
	bool ok = true;
	for (const auto &[name, field] :
	     {std::pair<std::string_view, std::string *>{" manufacturer ", &recording.manufacturer},
	      {" product ", &recording.productName},
	      {" serial ", &recording.serial}}) {
		// The names carry their spaces on both sides, and Unquoted stops right after a closing
		// quote, so the three strings must come in this order with single spaces between.
		if (!rest.starts_with(name))
			return false;
		rest.remove_prefix(name.size());
		*field = Unquoted(rest, ok);
	}
	return ok;
}

// One transfer line ("t=..."), or false where it is none.
bool ReadTransfer(std::string_view line, TracedTransfer &transfer)
{
	const std::vector<std::string_view> words = Words(line);
	if (words.size() < 2 || !words[0].starts_with("t=") || !Parse(words[0].substr(2), transfer.timeUs))
		return false;
	const std::string_view kind = words[1];
	using Kind = TracedTransfer::Kind;
	// Words 0 and 1 are the time and the event, so the search for the outcome starts after them.
	std::size_t outcomeAt = 2;
	if (kind == "CTRL") {
		transfer.kind = Kind::Control;
		if (words.size() < 3 || !Parse(Field(words, "type"), transfer.requestType) ||
		    !Parse(Field(words, "value"), transfer.value) || !Parse(Field(words, "index"), transfer.index))
			return false;
		// The writer adds a number for vendor requests and nameless ones, and there it takes
		// precedence over the word after CTRL. Other requests are found by their name.
		if (!Field(words, "request").empty()) {
			if (!Parse(Field(words, "request"), transfer.request))
				return false;
		} else if (words[2] == "GET_STATUS") {
			// The writer names this standard request itself, outside the protocol's table of class
			// requests, so it is matched separately.
			transfer.request = usbtmc::kGetStatus;
		} else if (const std::optional<std::uint8_t> request = RequestByName(words[2])) {
			transfer.request = *request;
		} else {
			return false;
		}
	} else if (kind == "OUT" || kind == "IN" || kind == "CLEAR_HALT") {
		transfer.kind = kind == "OUT" ? Kind::BulkOut : kind == "IN" ? Kind::BulkIn : Kind::ClearHalt;
		if (!Parse(Field(words, "ep"), transfer.endpoint))
			return false;
	} else if (kind == "INTERRUPT") {
		transfer.kind = Kind::InterruptIn;
	} else if (kind == "RESET") {
		transfer.kind = Kind::Reset;
	} else {
		return false;
	}
	// "len=16/64" means 16 moved of 64 asked. Clear-halt and reset lines have no len, and both
	// counts then stay 0.
	const std::string_view length = Field(words, "len");
	if (!length.empty() && !ReadPair(length, transfer.transferred, transfer.asked))
		return false;
	// The outcome: the first word after the event that is one.
	std::optional<UsbStatus> status;
	for (std::size_t i = outcomeAt; i < words.size() && !status; ++i)
		status = StatusOf(words[i]);
	if (!status || !ReadBytes(line, transfer.bytes))
		return false;
	transfer.status = *status;
	return true;
}

}  // namespace

std::string QuotedTraceText(const std::string &text)
{
	std::string quoted = "\"";
	for (const char character : text) {
		const auto byte = static_cast<unsigned char>(character);
		// Quote and backslash are escaped too, so in the output a backslash can only begin an
		// escape and a quote can only end the string. Line breaks are escaped as control
		// characters, which keeps the device line a single line.
		if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\') {
			char escaped[8];
			std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
			quoted += escaped;
		} else {
			quoted += static_cast<char>(byte);
		}
	}
	return quoted + "\"";
}

TraceReadResult ReadTrace(const std::string &text)
{
	TraceReadResult result;
	TraceRecording recording;
	std::istringstream lines(text);
	std::string line;
	std::size_t number = 0;
	bool opened = false, described = false;
	// The recording is moved into `result` at the very end, so a failure returns the error with no
	// recording. After the loop `number` is the last line read, or 0 for empty text.
	const auto fail = [&](const std::string &why) {
		result.error = "line " + std::to_string(number) + ": " + why;
		return result;
	};
	while (std::getline(lines, line)) {
		++number;
		if (!line.empty() && line.back() == '\r')
			line.pop_back();  // written on Windows
		const std::string_view view(line);
		if (!opened) {
			if (view.starts_with(kOpened)) {
				if (!ReadInterface(view.substr(sizeof kOpened - 1), recording.interface))
					return fail("the device's interface cannot be read");
				opened = true;
			}
			continue;
		}
		// Has to come before the test for kDevice: "# device closed" also starts with "# device "
		// and would be refused as an unreadable identity.
		if (view.starts_with(kClosed))
			break;
		if (view.starts_with(kDevice)) {
			if (!ReadDevice(view.substr(sizeof kDevice - 1), recording))
				return fail("the device's identity cannot be read");
			described = true;
			continue;
		}
		if (view.starts_with("#") || view.empty())
			continue;  // a count of dropped lines: the recording has a gap, and a replay will depart there
		TracedTransfer transfer;
		transfer.line = number;
		// The message quotes at most 80 characters, because a transfer's line grows with its
		// bytes.
		if (!ReadTransfer(view, transfer))
			return fail("not a transfer of the trace: " + line.substr(0, 80));
		recording.transfers.push_back(std::move(transfer));
	}
	if (!opened)
		return fail("no \"device opened\" line: not a wire trace of instrument-console's library");
	if (!described)
		return fail("no \"# device\" line: the trace was made by an older library, which did not record the "
		            "device");
	result.recording = std::move(recording);
	return result;
}
