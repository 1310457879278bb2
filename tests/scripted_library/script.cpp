/*
 * Turns script text into the answers that a Script holds. ParseScript goes line by line and passes
 * the first word and the remaining stream to ParseDirective, which reads numbers through ParseInt
 * and bytes through ParseHexBytes. A later devices, vendor or wait line replaces the earlier
 * value, while write results and reads queue in line order. The first malformed line ends the
 * parse, and what was stored up to then stays in the Script.
 */
#include "script.h"

#include <InstrumentUsb.h>

#include <limits>
#include <sstream>

namespace {

// A script never stores more than the caller's reply buffer holds.
constexpr std::int64_t kLargestReply = INSTRUMENT_USB_MAX_REPLY;

// Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8. The whole word must
// be consumed, so "12ms" is refused; stoll throws on a non-number or an overflow.
bool ParseInt(const std::string &word, std::int64_t low, std::int64_t high, std::int64_t &value)
{
	try {
		std::size_t used = 0;
		value = std::stoll(word, &used, 0);
		return used == word.size() && value >= low && value <= high;
	} catch (const std::exception &) {
		return false;
	}
}

bool ParseHexBytes(std::istringstream &words, std::vector<unsigned char> &bytes)
{
	std::string word;
	while (words >> word) {
		std::int64_t value = 0;
		// The length check comes first, so "5" and "0x5" are both refused, while "2A" becomes
		// "0x2A", 42.
		if (word.size() != 2 || !ParseInt("0x" + word, 0, 0xFF, value))
			return false;
		bytes.push_back(static_cast<unsigned char>(value));
	}
	return true;
}

constexpr std::int64_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();

bool ParseDirective(const std::string &keyword, std::istringstream &words, Script &script)
{
	std::string word;
	std::int64_t value = 0;
	if (keyword == "devices") {
		if (!(words >> word) || !ParseInt(word, kIntMin, kIntMax, value))
			return false;
		script.deviceCount = static_cast<int>(value);
		return !(words >> word);
	}
	if (keyword == "vendor") {
		if (!(words >> word) || !ParseInt(word, kIntMin, kIntMax, value))
			return false;
		script.vendorResult = static_cast<int>(value);
		script.vendorBytes.clear();
		return ParseHexBytes(words, script.vendorBytes);
	}
	if (keyword == "write") {
		if (!(words >> word) || !ParseInt(word, kIntMin, kIntMax, value))
			return false;
		script.writeResults.push_back(static_cast<int>(value));
		return !(words >> word);
	}
	if (keyword == "wait") {
		if (!(words >> word) || !ParseInt(word, 0, kIntMax, value))
			return false;
		script.nextReadWaitMs = static_cast<int>(value);
		return !(words >> word);
	}
	// Every directive that gets here takes the pending wait and zeroes it, so a wait delays one
	// read only.
	ScriptedRead read;
	read.waitMs = script.nextReadWaitMs;
	script.nextReadWaitMs = 0;
	if (keyword == "read") {
		if (!ParseHexBytes(words, read.bytes) || std::ssize(read.bytes) > kLargestReply)
			return false;
		read.reportedLength = static_cast<std::int32_t>(read.bytes.size());
	} else if (keyword == "read-fail") {
		read.succeeds = false;
		if (words >> word)
			return false;
	} else if (keyword == "read-pattern") {
		if (!(words >> word) || !ParseInt(word, 0, kLargestReply, value))
			return false;
		// The pattern wraps at 256: with N 300 the last byte is 299 & 0xFF, 2B.
		for (std::int64_t i = 0; i < value; ++i)
			read.bytes.push_back(static_cast<unsigned char>(i & 0xFF));
		read.reportedLength = static_cast<std::int32_t>(value);
		if (words >> word) {
			if (!ParseInt(word, kIntMin, kIntMax, value))
				return false;
			read.reportedLength = static_cast<std::int32_t>(value);
		}
		if (words >> word)
			return false;
	} else {
		return false;
	}
	script.reads.push_back(std::move(read));
	return true;
}

}  // namespace

bool ParseScript(const std::string &text, Script &script, std::string &error)
{
	std::istringstream lines(text);
	std::string line;
	for (int number = 1; std::getline(lines, line); ++number) {
		// Without a '#', find gives npos and substr keeps the whole line.
		line = line.substr(0, line.find('#'));
		std::istringstream words(line);
		std::string keyword;
		if (!(words >> keyword))
			continue;
		if (!ParseDirective(keyword, words, script)) {
			error = "line " + std::to_string(number) + ": cannot read \"" + line + "\"";
			return false;
		}
	}
	return true;
}
