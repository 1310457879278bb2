#include "utf8_characters.h"

#include <utf8proc.h>

namespace {

// Whether a user-perceived character ends between two units. A byte that
// is no UTF-8, and a control character, is one on its own.
bool BreakBetween(const Unit &before, const Unit &after, utf8proc_int32_t &state)
{
	if (before.codePoint < 0 || after.codePoint < 0 || IsControl(before.codePoint) || IsControl(after.codePoint)) {
		state = 0;
		return true;
	}
	return utf8proc_grapheme_break_stateful(before.codePoint, after.codePoint, &state);
}

}  // namespace

std::size_t CharacterLength(const std::string &line, std::size_t at)
{
	const unsigned char lead = ByteAt(line, at);
	// Leads of two-, three- and four-byte sequences; C0, C1 and F5 up only
	// ever make overlong or out-of-range ones.
	const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2
	        : lead >= 0xE0 && lead <= 0xEF                  ? 3
	        : lead >= 0xF0 && lead <= 0xF4                  ? 4
	                                                        : 1;
	if (length == 1 || at + length > line.size())
		return 1;
	for (std::size_t i = 1; i < length; ++i)
		if (!IsContinuation(ByteAt(line, at + i)))
			return 1;
	return length;
}

Unit UnitAt(const std::string &line, std::size_t at, std::size_t to)
{
	const std::size_t length = CharacterLength(line, at);
	if (length == 1 || at + length > to)
		return {1, ByteAt(line, at) < 0x80 ? static_cast<std::int32_t>(ByteAt(line, at)) : -1};
	std::int32_t codePoint = -1;
	utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(line.data() + at),
	                 static_cast<utf8proc_ssize_t>(length), &codePoint);
	return {length, codePoint};
}

// A control character, C0 or C1, DEL included: shown in a form of its own.
bool IsControl(std::int32_t codePoint)
{
	return codePoint >= 0 && utf8proc_category(codePoint) == UTF8PROC_CATEGORY_CC;
}

std::size_t NextCharacter(const std::string &line, std::size_t at)
{
	if (at >= line.size())
		return line.size();
	utf8proc_int32_t state = 0;
	Unit unit = UnitAt(line, at, line.size());
	at += unit.length;
	while (at < line.size()) {
		const Unit next = UnitAt(line, at, line.size());
		if (BreakBetween(unit, next, state))
			break;
		unit = next;
		at += next.length;
	}
	return at;
}

std::size_t PreviousCharacter(const std::string &line, std::size_t at)
{
	// Character boundaries are found going forward: from the line's start.
	std::size_t start = 0;
	for (std::size_t next = 0; (next = NextCharacter(line, start)) < at;)
		start = next;
	return at == 0 ? 0 : start;
}
