/*
 * Turns dump text back into the bytes it shows. DumpReader::Text cuts its input at line feeds and
 * passes each line to DumpLines::Read, which checks it whole and remembers where the reply has got
 * to; accepted bytes are appended to the latest reply. The first damaged line stops the reading,
 * with its number and the reason kept. BlockPayload works apart from these, on the bytes of one
 * reply.
 */
#include "dump_reader.h"

#include <array>
#include <cstring>

namespace {

constexpr std::size_t kBytesPerLine = DumpLine::kBytes;
constexpr std::size_t kOffsetDigits = 6;  // at least
constexpr std::size_t kColumnWidth = 3;  // "XX "

// The value of each character as a hex digit, -1 for the others.
constexpr auto kHexValues = [] {
	std::array<signed char, 256> values{};
	for (int c = 0; c < 256; ++c)
		values[static_cast<std::size_t>(c)] =
		        static_cast<signed char>(c >= '0' && c <= '9'           ? c - '0'
		                                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
		                                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
		                                                                : -1);
	return values;
}();

int HexValue(char c)
{
	// The cast keeps characters from 0x80 up from giving a negative index where char is signed.
	return kHexValues[static_cast<unsigned char>(c)];
}

std::string Hex6(std::uint64_t value)
{
	static constexpr char kDigits[] = "0123456789ABCDEF";
	std::string text;
	do {
		text.insert(text.begin(), kDigits[value & 0xF]);
		value >>= 4;
	} while (value != 0);
	// Pads on the left and never cuts: 0x10 gives "10", then "000010", while a seven-digit value
	// keeps all its digits.
	if (text.size() < kOffsetDigits)
		text.insert(0, kOffsetDigits - text.size(), '0');
	return text;
}

}  // namespace

DumpLines::Kind DumpLines::Fail(const std::string &what)
{
	error_ = {lineNumber_, what};
	return Kind::Damaged;
}

DumpLines::Kind DumpLines::Read(const char *text, std::size_t length, DumpLine &line)
{
	// Counted before any check, so that skipped lines count too and an error names the input's own
	// line.
	++lineNumber_;
	// The offset: hex digits up to ": ". Anything else is no dump line.
	std::size_t digits = 0;
	std::uint64_t offset = 0;
	// Sixteen digits fill the 64 bits of the offset. With a seventeenth, the test for ':' below
	// fails and the line is Other.
	while (digits < length && digits < 16 && HexValue(text[digits]) >= 0) {
		offset = offset << 4 | static_cast<unsigned>(HexValue(text[digits]));
		++digits;
	}
	if (digits < kOffsetDigits || length < digits + 2 || text[digits] != ':' || text[digits + 1] != ' ')
		return Kind::Other;

	const char *columns = text + digits + 2;
	std::size_t rest = length - digits - 2;
	// A terminal copies a row without its trailing blanks: a line that ends
	// within its hex columns reads as if they ended in blanks, and characters
	// that it lacks at its end must be those of bytes 0x20.
	std::array<char, kBytesPerLine * kColumnWidth> padded{};
	// "000000: 41 42" leaves 5 characters here; padded to 48, its missing columns read as empty
	// and no character column remains.
	if (rest < padded.size()) {
		padded.fill(' ');
		std::memcpy(padded.data(), columns, rest);
		columns = padded.data();
		rest = padded.size();
	}
	std::size_t count = 0;
	for (std::size_t k = 0; k < kBytesPerLine; ++k) {
		const char *column = columns + k * kColumnWidth;
		if (column[2] != ' ')
			return Fail("hex column " + std::to_string(k + 1) + " does not end in a blank");
		if (column[0] == ' ' && column[1] == ' ') {
			if (count == 0 && k == 0)
				return Fail("a dump line without bytes");
			continue;
		}
		const int high = HexValue(column[0]);
		const int low = HexValue(column[1]);
		if (high < 0 || low < 0)
			return Fail("bad hex pair \"" + std::string(column, 2) + "\" in column " +
			            std::to_string(k + 1));
		// The count equals k only while no column was empty: with 41, a gap, then 43, k is 2 but
		// count is 1.
		if (count != k)
			return Fail("hex column " + std::to_string(k + 1) + " follows an empty one");
		line.bytes[count++] = static_cast<unsigned char>(high << 4 | low);
	}
	// Taken from the text itself, not from the padded copy; for a padded line this is the end of
	// the text, with nothing shown.
	const char *characters = text + (length - (rest - kBytesPerLine * kColumnWidth));
	const std::size_t shown = rest - kBytesPerLine * kColumnWidth;
	std::size_t blanksLeftOff = 0;
	// Counts the 0x20 bytes that follow the shown characters. Together they must reach count:
	// bytes 41 20 20 shown as "A" give 1 + 2 = 3.
	while (shown + blanksLeftOff < count && line.bytes[shown + blanksLeftOff] == ' ')
		++blanksLeftOff;
	if (shown > count || shown + blanksLeftOff != count)
		return Fail("the character column holds " + std::to_string(shown) + " characters for " +
		            std::to_string(count) + " bytes");
	// In the message, Hex6 gives six digits for a byte, 00007F say, and substr(4) keeps the last
	// two.
	for (std::size_t k = 0; k < shown; ++k)
		if (characters[k] != DumpCharacter(line.bytes[k]))
			return Fail("the character column shows '" + std::string(1, characters[k]) + "' for byte " +
			            Hex6(line.bytes[k]).substr(4) + " (column " + std::to_string(k + 1) + ")");

	// Offset 0 is accepted at any point and starts a new reply. The state below changes only after
	// every check has passed.
	if (offset != 0 && (!inReply_ || !lastLineFull_ || offset != nextOffset_))
		return Fail("offset " + Hex6(offset) + " out of sequence (" +
		            (!inReply_ || !lastLineFull_ ? std::string("a reply starts at 000000")
		                                         : "expected " + Hex6(nextOffset_)) +
		            ")");
	line.startsReply = offset == 0;
	line.count = count;
	inReply_ = true;
	nextOffset_ = offset + count;
	lastLineFull_ = count == kBytesPerLine;
	return Kind::Dump;
}

bool DumpReader::Text(const char *text, std::size_t length)
{
	std::size_t at = 0;
	while (at < length) {
		const void *found = std::memchr(text + at, '\n', length - at);
		const std::size_t end =
		        found != nullptr ? static_cast<std::size_t>(static_cast<const char *>(found) - text) : length;
		// A CR is also dropped from a last line that has no line feed.
		const std::size_t size = end - at - (end > at && text[end - 1] == '\r' ? 1 : 0);
		DumpLine line;
		switch (lines_.Read(text + at, size, line)) {
		case DumpLines::Kind::Damaged:
			return false;
		case DumpLines::Kind::Dump:
			if (line.startsReply)
				replies_.emplace_back();
			// There is a reply to add to: Read accepts an offset other than 0 only after a line at
			// 0, which has added one.
			replies_.back().insert(replies_.back().end(), line.bytes, line.bytes + line.count);
			break;
		case DumpLines::Kind::Other:
			break;
		}
		at = end + 1;
	}
	return true;
}

bool BlockPayload(std::span<const unsigned char> reply, std::size_t &begin, std::size_t &size, std::string &why)
{
	if (reply.size() < 2 || reply[0] != '#' || reply[1] < '1' || reply[1] > '9') {
		why = reply.size() >= 2 && reply[0] == '#' && reply[1] == '0'
		        ? "an indefinite-length block (#0): its length is not given"
		        : "not an IEEE 488.2 definite-length block (# digit length payload)";
		return false;
	}
	const std::size_t digits = static_cast<std::size_t>(reply[1] - '0');
	if (reply.size() < 2 + digits) {
		why = "the block's length field is cut short";
		return false;
	}
	std::size_t declared = 0;
	for (std::size_t i = 0; i < digits; ++i) {
		const unsigned char c = reply[2 + i];
		if (c < '0' || c > '9') {
			why = "the block's length field holds a non-digit";
			return false;
		}
		// Nine digits at most, so the length stays below 1000000000.
		declared = declared * 10 + static_cast<std::size_t>(c - '0');
	}
	begin = 2 + digits;
	// The check of the length field above keeps this subtraction from wrapping. "#16hello" has
	// begin 3 and 5 bytes left, fewer than its 6. On this failure begin is already set, but size
	// is not.
	if (reply.size() - begin < declared) {
		why = "the block says " + std::to_string(declared) + " bytes; the reply holds " +
		        std::to_string(reply.size() - begin);
		return false;
	}
	size = declared;
	return true;
}
