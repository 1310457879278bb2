#include "edited_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds the keys to a new line; the line as it stands after them, with "|"
// at the cursor.
std::string Edited(EditedLine &editing, const std::string &keys, EditedLine::Result *last = nullptr)
{
	editing.Start();
	EditedLine::Result result = EditedLine::Result::Editing;
	for (char key : keys)
		result = editing.Feed(static_cast<unsigned char>(key));
	if (last != nullptr)
		*last = result;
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
		EXPECT_EQ(result, EditedLine::Result::Editing) << c.what;
	}
}

TEST(EditedLine, EnterEndsTheLineAndCtrlDOnAnEmptyOneEndsTheInput)
{
	EditedLine editing;
	EditedLine::Result result;
	for (const char *enter : {"\r", "\n"}) {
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
	for (char key : std::string("a\x1b"))
		editing.Feed(static_cast<unsigned char>(key));
	EXPECT_TRUE(editing.InEscape());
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

TEST(EditedLine, LaidOutAsTheTerminalDrawsIt)
{
	struct Case {
		const char *what;
		std::string line;
		std::size_t cursor, columns;
		std::size_t endRow, endColumn, cursorRow, cursorColumn;
	};
	const std::string cjk = "\xE6\x97\xA5";  // two columns
	const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
	const Case cases[] = {
	        {"within a row", "abc", 1, 10, 0, 3, 0, 1},
	        {"to the margin: the end waits at the next row", "abcde", 5, 5, 1, 0, 1, 0},
	        {"wrapped", "abcdefg", 6, 5, 1, 2, 1, 1},
	        {"a wide character that meets the margin goes to the next row", "abcd" + cjk + "x", 4, 5, 1, 3, 1, 0},
	        {"wide characters filling rows", cjk + cjk + cjk + cjk, 6, 4, 2, 0, 1, 0},
	        {"a control byte is two columns", "abc\x01", 3, 4, 1, 1, 0, 3},
	        {"a combining mark takes none",
	         "ae\xCC\x81"
	         "b",
	         4, 10, 0, 3, 0, 2},
	        {"a family emoji (three joined by ZWJ) is two columns, as tmux joins it", family + "x", family.size(),
	         10, 0, 3, 0, 2},
	        {"a terminal one column wide: a row a character", "abc", 1, 1, 3, 0, 1, 0},
	        {"a wide character on a terminal one column wide fills a row", cjk + "a", 3, 1, 2, 0, 1, 0},
	};
	for (const Case &c : cases) {
		const LineLayout layout = LayOut(c.line, c.cursor, c.columns);
		EXPECT_EQ(std::vector<std::size_t>(
		                  {layout.endRow, layout.endColumn, layout.cursorRow, layout.cursorColumn}),
		          std::vector<std::size_t>({c.endRow, c.endColumn, c.cursorRow, c.cursorColumn}))
		        << c.what;
	}
}

// The rows made ready below a line hold it, whatever the terminal draws:
// at least the rows of its layout, and of the same line had every
// character two columns.
TEST(EditedLine, MostRowsHoldTheLine)
{
	const std::string cjk = "\xE6\x97\xA5";
	// A zero-width no-break space: no width here, one column in some terminals.
	const std::string lines[] = {"abcde", "\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5x",
	                             "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF"
	                             "abc",
	                             "a\x01\xC3(\xE6\x97\xA5"};
	for (const std::string &line : lines)
		for (std::size_t columns : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{80}}) {
			std::string doubled;
			for (std::size_t at = 0; at < line.size(); at = NextCharacter(line, at))
				doubled += static_cast<unsigned char>(line[at]) >= 0x80
				        ? cjk
				        : line.substr(at, NextCharacter(line, at) - at);
			EXPECT_GE(MostRows(line, columns), LayOut(line, 0, columns).endRow + 1)
			        << line << " " << columns;
			EXPECT_GE(MostRows(line, columns), LayOut(doubled, 0, columns).endRow + 1)
			        << line << " " << columns;
		}
}

TEST(EditedLine, ShownWithKnownWidths)
{
	struct Case {
		std::string line;
		std::string text;
		std::size_t columns;
	};
	const Case cases[] = {
	        {"ab c", "ab c", 4},
	        {"caf\xC3\xA9", "caf\xC3\xA9", 4},
	        {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80", 3},  // euro 1, emoji 2
	        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", 4},  // CJK: two columns each
	        {"e\xCC\x81", "e\xCC\x81", 1},  // a combining mark: none
	        {"\xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xBE", "\xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xBE",
	         3},  // spacing marks: one each
	        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9",
	         2},  // joined by ZWJ
	        {"\xC2\x85", "\\xC2\\x85", 8},  // a C1 control: by its bytes
	        {"a\xC3(", "a\\xC3(", 6},  // invalid UTF-8: its bytes in hex
	        {"\xC0\xAF", "\\xC0\\xAF", 8},  // overlong
	        {std::string("\t\r\n\0\x1b\x7f", 6), "^I^M^J^@^[^?", 12},
	};
	for (const Case &c : cases) {
		const ShownText shown = Show(c.line, 0, c.line.size());
		EXPECT_EQ(shown.text, c.text);
		EXPECT_EQ(shown.columns, c.columns) << shown.text;
	}
	// A UTF-8 character cut by the end of the part shown is shown by bytes.
	EXPECT_EQ(Show("\xC3\xA9", 0, 1).text, "\\xC3");
}

}  // namespace
