#include "shown_text.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at `at` (its code point in
// `codePoint`), or 0 where the bytes there are not one: a stray
// continuation byte, a cut sequence, an overlong form, a surrogate, or past
// U+10FFFF.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, char32_t &codePoint)
{
	const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
	const unsigned char lead = byte(at);
	std::size_t length = 0;
	unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
	if (lead >= 0xC2 && lead <= 0xDF) {
		length = 2;
		codePoint = lead & 0x1F;
	} else if (lead >= 0xE0 && lead <= 0xEF) {
		length = 3;
		codePoint = lead & 0x0F;
		low = lead == 0xE0 ? 0xA0 : 0x80;  // not overlong
		high = lead == 0xED ? 0x9F : 0xBF;  // not a surrogate
	} else if (lead >= 0xF0 && lead <= 0xF4) {
		length = 4;
		codePoint = lead & 0x07;
		low = lead == 0xF0 ? 0x90 : 0x80;  // not overlong
		high = lead == 0xF4 ? 0x8F : 0xBF;  // not past U+10FFFF
	} else {
		return 0;
	}
	if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
		return 0;
	for (std::size_t i = 1; i < length; ++i) {
		if ((byte(at + i) & 0xC0) != 0x80)
			return 0;
		codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
	}
	return length;
}

// Characters that a terminal acts on rather than shows, or that hide or
// reorder the text around them.
bool ActsOnTheScreen(char32_t c)
{
	return (c >= 0x80 && c <= 0x9F) ||  // C1 controls: CSI, OSC, ...
	        c == 0x061C ||  // ARABIC LETTER MARK
	        (c >= 0x200B && c <= 0x200F) ||  // zero-width characters and direction marks
	        (c >= 0x2028 && c <= 0x202E) ||  // line and paragraph separators, embeddings, overrides
	        (c >= 0x2060 && c <= 0x206F) ||  // word joiner, invisible operators, isolates
	        c == 0xFEFF;  // zero-width no-break space
}

void AppendEscaped(std::string &out, unsigned char byte)
{
	char escaped[5];
	std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
	out += escaped;
}

}  // namespace

std::string ShownText(std::string_view text)
{
	std::string out;
	std::size_t at = 0;
	while (at < text.size() && at < kShownTextMost) {
		const auto byte = static_cast<unsigned char>(text[at]);
		if (byte >= 0x20 && byte <= 0x7E) {
			out += static_cast<char>(byte);
			++at;
			continue;
		}
		char32_t codePoint = 0;
		const std::size_t length = byte >= 0x80 ? Utf8SequenceAt(text, at, codePoint) : 0;
		if (length == 0 || ActsOnTheScreen(codePoint)) {
			for (std::size_t i = 0; i < (length == 0 ? 1 : length); ++i)
				AppendEscaped(out, static_cast<unsigned char>(text[at + i]));
			at += length == 0 ? 1 : length;
		} else {
			out.append(text.substr(at, length));
			at += length;
		}
	}
	if (at < text.size())
		out += "... (" + std::to_string(text.size()) + " bytes)";
	return out;
}
