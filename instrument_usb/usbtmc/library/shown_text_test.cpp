#include "shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShownText, KeepsTextAndShowsWhatATerminalWouldActOn)
{
	struct Case {
		std::string text;
		std::string shown;
	};
	const Case cases[] = {
	        {"SIM0001", "SIM0001"},
	        {"", ""},
	        // UTF-8 a person reads stays: an accent, CJK, an emoji.
	        {"Mess\xC3\xA9quipe \xE6\xB8\xAC\xE5\xAE\x9A \xF0\x9F\x94\xA7",
	         "Mess\xC3\xA9quipe \xE6\xB8\xAC\xE5\xAE\x9A \xF0\x9F\x94\xA7"},
	        // Erase the screen, retitle the window, hide text: each control
	        // byte is shown, the rest of the sequence is harmless text.
	        {"SIM\x1B[2J\x1B[H0001", "SIM\\x1B[2J\\x1B[H0001"},
	        {"\x1B]0;owned\x07", "\\x1B]0;owned\\x07"},
	        {"\x1B[8mhidden", "\\x1B[8mhidden"},
	        {std::string("a\0b", 3), "a\\x00b"},
	        {"\r\n\t\x7F", "\\x0D\\x0A\\x09\\x7F"},
	        // C1 controls, as UTF-8 (CSI) and as a lone byte.
	        {"\xC2\x9B"
	         "2J",
	         "\\xC2\\x9B2J"},
	        {"\x9B"
	         "2J",
	         "\\x9B2J"},
	        // Invalid UTF-8: a stray continuation byte, a cut sequence, an
	        // overlong slash, a surrogate, past U+10FFFF.
	        {"\x80", "\\x80"},
	        {"ab\xE6\xB8", "ab\\xE6\\xB8"},
	        {"\xC0\xAF", "\\xC0\\xAF"},
	        {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
	        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
	        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
	        // Text that reorders what follows it: a right-to-left override,
	        // an isolate, a zero-width space, a byte-order mark.
	        {"1\xE2\x80\xAE"
	         "0001",
	         "1\\xE2\\x80\\xAE0001"},
	        {"\xE2\x81\xA6x", "\\xE2\\x81\\xA6x"},
	        {"a\xE2\x80\x8B"
	         "b",
	         "a\\xE2\\x80\\x8Bb"},
	        {"\xEF\xBB\xBFSIM", "\\xEF\\xBB\\xBFSIM"},
	        // A Windows path reads as it is typed.
	        {"C:\\trace\\x.txt", "C:\\trace\\x.txt"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(ShownText(c.text), c.shown) << c.shown;
}

TEST(ShownText, CutsAnOverlongRunAndSaysHowLongItWas)
{
	EXPECT_EQ(ShownText(std::string(kShownTextMost, 'x')), std::string(kShownTextMost, 'x'));
	EXPECT_EQ(ShownText(std::string(100000, 'x')), std::string(kShownTextMost, 'x') + "... (100000 bytes)");
	// A character is never cut in two.
	std::string text(kShownTextMost - 1, 'x');
	text += "\xC3\xA9\xC3\xA9";
	EXPECT_EQ(ShownText(text), text.substr(0, kShownTextMost + 1) + "... (259 bytes)");
}

}  // namespace
