#include "line_layout.h"

#include "utf8_characters.h"

#include <utf8proc.h>

#include <algorithm>

namespace {

constexpr unsigned char kDelete = 0x7F;

constexpr utf8proc_int32_t kZeroWidthJoiner = 0x200D;

// The columns a character takes where it stands, as glibc's wcwidth and
// tmux give them: a spacing mark (a Devanagari vowel sign) takes one,
// which utf8proc counts as none; one joined to the character before it by a
// zero-width joiner (a part of a family emoji) takes none, as terminals
// that join such a sequence draw it as one character. A terminal that does
// not join draws it wider: the line then seems shorter than it is, which
// never takes the editor above it.
std::size_t ColumnsOf(utf8proc_int32_t codePoint, bool joined)
{
	if (joined)
		return 0;
	if (utf8proc_category(codePoint) == UTF8PROC_CATEGORY_MC)
		return 1;
	return static_cast<std::size_t>(std::max(utf8proc_charwidth(codePoint), 0));
}

// One character of the line as shown (ShownText), and how many bytes of
// the line it is; `joinsNext` carries a zero-width joiner to the next.
void ShowPiece(const std::string &line, std::size_t at, std::size_t to, ShownText &piece, std::size_t &length,
               bool &joinsNext)
{
	static constexpr char kHex[] = "0123456789ABCDEF";
	const Unit unit = UnitAt(line, at, to);
	const bool joined = joinsNext;
	joinsNext = false;
	piece.text.clear();
	length = unit.length;
	if (unit.codePoint >= 0x80 && !IsControl(unit.codePoint)) {
		piece.text.assign(line, at, unit.length);
		piece.columns = ColumnsOf(unit.codePoint, joined);
		joinsNext = unit.codePoint == kZeroWidthJoiner;
		return;
	}
	length = 1;  // a byte: shown for itself, whatever sequence it begins
	const unsigned char byte = ByteAt(line, at);
	if (byte < 0x20 || byte == kDelete) {
		piece.text += '^';
		piece.text += static_cast<char>(byte ^ 0x40);
		piece.columns = 2;
	} else if (byte < 0x80) {
		piece.text += static_cast<char>(byte);
		piece.columns = 1;
	} else {
		piece.text += "\\x";
		piece.text += kHex[byte >> 4];
		piece.text += kHex[byte & 0x0F];
		piece.columns = 4;
	}
}

}  // namespace

ShownText Show(const std::string &line, std::size_t from, std::size_t to)
{
	ShownText shown;
	ShownText piece;
	bool joinsNext = false;
	for (std::size_t at = from, length = 0; at < to; at += length) {
		ShowPiece(line, at, to, piece, length, joinsNext);
		shown.text += piece.text;
		shown.columns += piece.columns;
	}
	return shown;
}

LineLayout LayOut(const std::string &line, std::size_t cursor, std::size_t columns)
{
	columns = std::max<std::size_t>(columns, 1);
	LineLayout layout;
	layout.rowStarts.push_back(0);
	std::size_t row = 0, column = 0;
	ShownText piece;
	bool joinsNext = false;
	for (std::size_t at = 0, length = 0; at < line.size(); at += length) {
		ShowPiece(line, at, line.size(), piece, length, joinsNext);
		// A form such as ^A or \xC3 is characters of one column each, which
		// wrap one by one; a wide character that meets the last column goes
		// whole to the next row, leaving that column empty, as terminals do
		// (on a terminal one column wide it fills a row of its own).
		const bool form = piece.text.size() > 1 && piece.columns == piece.text.size() &&
		        static_cast<unsigned char>(piece.text[0]) < 0x80;
		const std::size_t width = std::min(form ? 1 : piece.columns, columns);
		if (width > 0 && column + width > columns) {
			++row;
			column = 0;
			layout.rowStarts.push_back(layout.text.size());
		}
		if (at == cursor) {
			layout.cursorRow = row;
			layout.cursorColumn = column;
		}
		const std::size_t pieceAt = layout.text.size();
		layout.text += piece.text;
		column += width;
		for (std::size_t next = form ? 1 : piece.text.size(); next < piece.text.size(); ++next) {
			if (column == columns) {
				++row;
				column = 0;
				layout.rowStarts.push_back(pieceAt + next);
			}
			++column;
		}
	}
	// At the right margin the terminal waits to wrap until the next
	// character: the end, and a cursor there, are at the next row's start.
	if (column == columns) {
		++row;
		column = 0;
		layout.wrapAtEnd = true;
		layout.rowStarts.push_back(layout.text.size());
	}
	layout.endRow = row;
	layout.endColumn = column;
	if (cursor >= line.size()) {
		layout.cursorRow = row;
		layout.cursorColumn = column;
	}
	return layout;
}

namespace {

// The most columns the line can take: two for every character beyond
// ASCII, a form's own for a byte shown as one.
std::size_t MostColumns(const std::string &line)
{
	std::size_t total = 0;
	ShownText piece;
	bool joinsNext = false;
	for (std::size_t at = 0, length = 0; at < line.size(); at += length) {
		ShowPiece(line, at, line.size(), piece, length, joinsNext);
		total += static_cast<unsigned char>(piece.text[0]) >= 0x80 ? 2 : piece.text.size();
	}
	return total;
}

}  // namespace

std::size_t MostRows(const std::string &line, std::size_t columns)
{
	// A wide character that meets the margin leaves a column empty: a row
	// holds at least columns - 1 of them. One more for the row the end
	// wraps to.
	const std::size_t total = MostColumns(line);
	return (columns > 1 ? total / (columns - 1) : total) + 2;
}
