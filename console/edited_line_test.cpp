/*
 * Drives the line editor with raw key bytes as a terminal would send them, so no terminal is
 * needed. A helper starts a new line, feeds it the keys one byte at a time and returns the
 * resulting text with a bar at the cursor, so one string comparison checks both the bytes and the
 * position. The tables give each case a fresh editor. The history test shares one editor between
 * calls, because starting a line clears the text but leaves the remembered lines in place.
 */
#include "edited_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds the keys to a new line; the line as it stands after them, with "|"
// at the cursor.
std::string Edited(EditedLine &editing, const std::string &keys, EditedLine::Result *last = nullptr)
{
	// Has to follow any Remember(): it puts the recall position just past the newest history
	// entry.
	editing.Start();
	EditedLine::Result result = EditedLine::Result::Editing;
	// A Done or EndOfInput in the middle does not stop the loop; only the last key's result is
	// reported.
	for (char key : keys)
		result = editing.Feed(static_cast<unsigned char>(key));
	if (last != nullptr)
		*last = result;
	// A copy, since the bar must not enter the edited line. Cursor() counts bytes, so it serves
	// directly as the insert position.
	std::string shown = editing.Line();
	return shown.insert(editing.Cursor(), "|");
}

TEST(EditedLine, KeysAndTheLineTheyMake)
{
	struct Case {
		const char *what;
		std::string keys;
		std::string line;
	};
	// Literals are split where a letter such as b or f follows a hex escape, which would otherwise
	// take it as another digit. The NUL case passes its length, because a plain literal would end
	// at the NUL. In the Ctrl-Left case the cursor goes from 15 to 14, 12 and 7, as the dot and
	// the space both separate words.
	const Case cases[] = {
	        {"bytes 0x80-0xFF as typed", "caf\xC3\xA9?", "caf\xC3\xA9?|"},
	        {"invalid UTF-8", "a\xC3(b\xFF", "a\xC3(b\xFF|"},
	        {"Tab is a character", ":SCAL\t0.5", ":SCAL\t0.5|"},
	        {"Ctrl-V Ctrl-M: a CR in the line", "a\x16\rb", "a\rb|"},
	        {"Ctrl-V Ctrl-J: an LF in the line", "a\x16\nb", "a\nb|"},
	        {"Ctrl-V Ctrl-@: a NUL in the line", std::string("a\x16\0b", 4), std::string("a\0b|", 4)},
	        {"Ctrl-V ESC", "a\x16\x1b[b", "a\x1b[b|"},
	        {"unbound keys type nothing: F5, PgUp, PgDn, Insert, F12, F1, Alt-x",
	         "a\x1b[15~\x1b[5~\x1b[6~\x1b[2~\x1b[24~\x1bOP\x1bxb", "ab|"},
	        {"a sequence too long for any key", "a\x1b[1;2;3;4;5;6;7;8;9;10~b", "ab|"},
	        {"other control keys do nothing",
	         "a\x07\x0f\x12\x14\x18\x1a\x1c\x1d\x1e\x1f"
	         "b",
	         "ab|"},
	        {"Left over a UTF-8 character, not into it", "x\xC3\xA9\x1b[D\x1b[Dy", "y|x\xC3\xA9"},
	        {"Left over invalid UTF-8, a byte at a time", "\xA9\xA9\x1b[Dy", "\xA9y|\xA9"},
	        {"Right over a UTF-8 character", "\xE2\x82\xAC\x01\x1b[Cy", "\xE2\x82\xACy|"},
	        {"Backspace takes a whole UTF-8 character", "a\xC3\xA9\x7f", "a|"},
	        {"Delete, Home, End and their variants", "abc\x1b[H\x1b[3~\x1b[F!\x1b[1~<\x1b[4~>\x1bOH(\x1bOF)",
	         "(<bc!>)|"},
	        {"Ctrl-Left and Ctrl-Right by word", ":CHAN1:SCAL 0.5\x1b[1;5D\x1b[1;5D\x1b[1;5D#\x1b[1;5C+",
	         ":CHAN1:#SCAL+| 0.5"},
	        {"Alt-B and Alt-F by word",
	         "one two\x1b"
	         "b\x1b"
	         "b[\x1b"
	         "f]",
	         "[one]| two"},
	        {"Ctrl-A, Ctrl-E, Ctrl-K, Ctrl-U", "third? tail\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x0b\x01:\x05!",
	         ":third?!|"},
	        {"Ctrl-U cuts to the start", "junk\x15ok", "ok|"},
	        {"Ctrl-W cuts the word before the cursor",
	         "first sec \x17"
	         "second",
	         "first second|"},
	        {"Ctrl-D deletes under the cursor", "ab\x01\x04", "|b"},
	        {"a broken sequence: the byte stands for itself",
	         "a\x1b[\x01"
	         "b",
	         "b|a"},
	        {"a byte typed that makes one character of those either side: the cursor after it",
	         "\xE6\xA5\x1b[D\x97X", "\xE6\x97\xA5X|"},
	        {"a byte cut that makes one character: the cursor after it", "\xE6\x97-\xA5\x1b[D\x7fX",
	         "\xE6\x97\xA5X|"},
	};
	for (const Case &c : cases) {
		EditedLine editing;
		EditedLine::Result result;
		EXPECT_EQ(Edited(editing, c.keys, &result), c.line) << c.what;
		// Holds for the quoted CR and LF too: after Ctrl-V they are inserted as characters and do
		// not finish the line.
		EXPECT_EQ(result, EditedLine::Result::Editing) << c.what;
	}
}

TEST(EditedLine, EnterEndsTheLineAndCtrlDOnAnEmptyOneEndsTheInput)
{
	EditedLine editing;
	EditedLine::Result result;
	for (const char *enter : {"\r", "\n"}) {
		// The Enter byte itself is not added to the line.
		EXPECT_EQ(Edited(editing, std::string("*IDN?") + enter, &result), "*IDN?|");
		EXPECT_EQ(result, EditedLine::Result::Done);
	}
	Edited(editing, "\x04", &result);
	EXPECT_EQ(result, EditedLine::Result::EndOfInput);
	Edited(editing, "x\x7f\x04", &result);  // emptied again
	EXPECT_EQ(result, EditedLine::Result::EndOfInput);
}

TEST(EditedLine, LoneEscapeIsDropped)
{
	EditedLine editing;
	editing.Start();
	// Fed by hand, because the state between ESC and the next byte has to be examined.
	for (char key : std::string("a\x1b"))
		editing.Feed(static_cast<unsigned char>(key));
	EXPECT_TRUE(editing.InEscape());
	// Without this call the '[' would open a control sequence and be swallowed, leaving "a".
	editing.EscapeAlone();
	editing.Feed('[');
	EXPECT_EQ(editing.Line(), "a[");
}

TEST(EditedLine, UpAndDownGoThroughTheSessionsLines)
{
	EditedLine editing;
	editing.Remember(":CHAN1:SCAL?");
	editing.Remember("*IDN?");
	editing.Remember("*IDN?");  // kept once
	editing.Remember("");
	EXPECT_EQ(Edited(editing, "dra\x1b[A"), "*IDN?|");
	EXPECT_EQ(Edited(editing, "dra\x1b[A\x1b[A\x1b[A"), ":CHAN1:SCAL?|");  // stops at the first
	// The first Up saves "dra" as the draft. The position runs 2, 1, 0, 1, 2, and the last Down
	// restores the draft with the cursor at its end, so "ft" completes it.
	EXPECT_EQ(Edited(editing, "dra\x1b[A\x1b[A\x1b[B\x1b[Bft"), "draft|");  // the line being typed is kept
	EXPECT_EQ(Edited(editing, "\x10\x10\x0e"), "*IDN?|");  // Ctrl-P, Ctrl-N
}

TEST(EditedLine, LeftRightAndDeleteTakeWholeCharactersAsAPersonSeesThem)
{
	// Ctrl-B left, Ctrl-F right, Ctrl-H back, Ctrl-D delete, Ctrl-A home.
	struct Case {
		const char *what;
		std::string keys;
		std::string line;
	};
	const std::string accented = "e\xCC\x81";  // e and a combining acute
	const std::string coder = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB";  // woman, ZWJ, laptop
	const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // two regional indicators
	// One key must cross a whole cluster: Backspace after the accented e goes from byte 4 to byte
	// 1, and Left over the 11-byte emoji sequence goes straight to 0.
	const Case cases[] = {
	        {"left over a combining mark", "a" + accented + "x\x02\x02", "a|" + accented + "x"},
	        {"back over a combining mark", "a" + accented + "\x08", "a|"},
	        {"left over an emoji sequence", coder + "z\x02\x02", "|" + coder + "z"},
	        {"delete an emoji sequence", "\x01" + coder + flag + "\x01\x04", "|" + flag},
	        {"right over a flag", flag + "\x01\x06", flag + "|"},
	        {"back over CJK", "\xE6\x97\xA5\xE6\x9C\xAC\x08", "\xE6\x97\xA5|"},
	        {"a stray continuation byte is one", "a\x81" + accented + "\x02\x02", "a|\x81" + accented},
	};
	for (const Case &c : cases) {
		EditedLine editing;
		EXPECT_EQ(Edited(editing, c.keys), c.line) << c.what;
	}
}

}  // namespace
