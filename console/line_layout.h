// How a line of bytes shows on a terminal: each character's form and
// width, and where the line and the cursor land once it wraps.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// How a part of a line shows on the terminal: printable ASCII and valid
// UTF-8 sequences as they are (the terminal draws them), control bytes as
// ^X (C1 controls by their bytes), and any other byte as \xNN, so that the
// width of what is drawn is known. `columns` counts what the terminal gives
// each character, as glibc's wcwidth and tmux do: two for East Asian wide
// characters and most emoji, none for combining marks, one for spacing
// marks, none for a character a zero-width joiner joins to the one before
// (an emoji sequence is as wide as its first emoji).
struct ShownText {
	std::string text;
	std::size_t columns = 0;
};
ShownText Show(const std::string &line, std::size_t from, std::size_t to);

// The line drawn from the start of a row on a terminal `columns` wide: what
// to write, and where its end and the cursor (before the byte at `cursor`)
// land, in rows from the first and columns. A wide character that does not
// fit at the end of a row is drawn at the start of the next, as terminals
// draw it; `wrapAtEnd`: the text ends at the right margin, where the
// terminal waits to wrap until it is told.
struct LineLayout {
	std::string text;
	std::vector<std::size_t> rowStarts;  // where in `text` each row begins, from the first
	std::size_t endRow = 0, endColumn = 0;
	std::size_t cursorRow = 0, cursorColumn = 0;
	bool wrapAtEnd = false;
};
LineLayout LayOut(const std::string &line, std::size_t cursor, std::size_t columns);

// The most rows a line can take, from its first to the row after its end,
// whatever width a terminal gives a character (none to two columns; a byte
// shown as a form, its form's).
std::size_t MostRows(const std::string &line, std::size_t columns);
