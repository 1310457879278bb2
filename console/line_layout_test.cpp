#include "line_layout.h"

#include "utf8_characters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LineLayout, LaidOutAsTheTerminalDrawsIt)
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
// Where each row begins in what is written: what a line taller than the
// terminal draws of itself, a row at a time.
TEST(LineLayout, RowsSplitWhatIsWrittenWhereTheTerminalWraps)
{
	const std::string cjk = "\xE6\x97\xA5";
	const auto rows = [](const std::string &line, std::size_t columns) {
		const LineLayout layout = LayOut(line, line.size(), columns);
		std::vector<std::string> split;
		for (std::size_t row = 0; row < layout.rowStarts.size(); ++row) {
			const std::size_t to =
			        row + 1 < layout.rowStarts.size() ? layout.rowStarts[row + 1] : layout.text.size();
			split.push_back(layout.text.substr(layout.rowStarts[row], to - layout.rowStarts[row]));
		}
		return split;
	};
	EXPECT_EQ(rows("abcdefg", 3), (std::vector<std::string>{"abc", "def", "g"}));
	EXPECT_EQ(rows("abcdef", 3), (std::vector<std::string>{"abc", "def", ""}));  // the end waits on the next row
	EXPECT_EQ(rows("a" + cjk + cjk, 4), (std::vector<std::string>{"a" + cjk, cjk}));  // a wide one meets the margin
	EXPECT_EQ(rows("ab\x01"
	               "c",
	               3),
	          (std::vector<std::string>{"ab^", "Ac"}));  // a form wraps within itself
}

TEST(LineLayout, MostRowsHoldTheLine)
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

TEST(LineLayout, ShownWithKnownWidths)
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
