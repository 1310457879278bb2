#include "line_editing.h"

#include <utf8proc.h>

#include <algorithm>

namespace {

constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kDelete = 0x7F;
constexpr std::size_t kLongestParameters = 16;  // of a control sequence we bind; longer ones are dropped

constexpr unsigned char Control(char letter)
{
	return static_cast<unsigned char>(letter - '@');
}

bool IsContinuation(unsigned char byte)
{
	return (byte & 0xC0) == 0x80;
}

// Letters, digits and bytes 0x80 and up: what a word is made of.
bool IsWordByte(unsigned char byte)
{
	return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
	        byte >= 0x80;
}

bool IsBlank(unsigned char byte)
{
	return byte == ' ' || byte == '\t';
}

unsigned char At(const std::string &line, std::size_t at)
{
	return static_cast<unsigned char>(line[at]);
}

}  // namespace

std::size_t CharacterLength(const std::string &line, std::size_t at)
{
	const unsigned char lead = At(line, at);
	// Leads of two-, three- and four-byte sequences; C0, C1 and F5 up only
	// ever make overlong or out-of-range ones.
	const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2
	        : lead >= 0xE0 && lead <= 0xEF                  ? 3
	        : lead >= 0xF0 && lead <= 0xF4                  ? 4
	                                                        : 1;
	if (length == 1 || at + length > line.size())
		return 1;
	for (std::size_t i = 1; i < length; ++i)
		if (!IsContinuation(At(line, at + i)))
			return 1;
	return length;
}

namespace {

// One code point of the line (a valid UTF-8 sequence), or one byte that is
// none: how long it is, and its code point (-1 for a byte).
struct Unit {
	std::size_t length;
	utf8proc_int32_t codePoint;
};

Unit UnitAt(const std::string &line, std::size_t at, std::size_t to)
{
	const std::size_t length = CharacterLength(line, at);
	if (length == 1 || at + length > to)
		return {1, At(line, at) < 0x80 ? static_cast<utf8proc_int32_t>(At(line, at)) : -1};
	utf8proc_int32_t codePoint = -1;
	utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(line.data() + at),
	                 static_cast<utf8proc_ssize_t>(length), &codePoint);
	return {length, codePoint};
}

// A control character, C0 or C1, DEL included: shown in a form of its own.
bool IsControl(utf8proc_int32_t codePoint)
{
	return codePoint >= 0 && utf8proc_category(codePoint) == UTF8PROC_CATEGORY_CC;
}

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

void ShowPiece(const std::string &line, std::size_t at, std::size_t to, ShownText &piece, std::size_t &length)
{
	static constexpr char kHex[] = "0123456789ABCDEF";
	const Unit unit = UnitAt(line, at, to);
	piece.text.clear();
	length = unit.length;
	if (unit.codePoint >= 0x80 && !IsControl(unit.codePoint)) {
		piece.text.assign(line, at, unit.length);
		piece.columns = static_cast<std::size_t>(std::max(utf8proc_charwidth(unit.codePoint), 0));
		return;
	}
	length = 1;  // a byte: shown for itself, whatever sequence it begins
	const unsigned char byte = At(line, at);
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

ShownText Show(const std::string &line, std::size_t from, std::size_t to)
{
	ShownText shown;
	ShownText piece;
	for (std::size_t at = from, length = 0; at < to; at += length) {
		ShowPiece(line, at, to, piece, length);
		shown.text += piece.text;
		shown.columns += piece.columns;
	}
	return shown;
}

LineLayout LayOut(const std::string &line, std::size_t cursor, std::size_t columns)
{
	columns = std::max<std::size_t>(columns, 2);  // room for a wide character
	LineLayout layout;
	std::size_t row = 0, column = 0;
	ShownText piece;
	for (std::size_t at = 0, length = 0; at < line.size(); at += length) {
		ShowPiece(line, at, line.size(), piece, length);
		// A form such as ^A or \xC3 is characters of one column each, which
		// wrap one by one; a wide character that meets the last column goes
		// whole to the next row, leaving that column empty, as terminals do.
		const bool form = piece.text.size() > 1 && piece.columns == piece.text.size() &&
		        static_cast<unsigned char>(piece.text[0]) < 0x80;
		const std::size_t width = form ? 1 : piece.columns;
		if (width > 0 && column + width > columns) {
			++row;
			column = 0;
		}
		if (at == cursor)
			layout.cursorRow = row, layout.cursorColumn = column;
		layout.text += piece.text;
		column += width;
		for (std::size_t rest = form ? piece.text.size() - 1 : 0; rest > 0; --rest) {
			if (column == columns)
				++row, column = 0;
			++column;
		}
	}
	// At the right margin the terminal waits to wrap until the next
	// character: the end, and a cursor there, are at the next row's start.
	if (column == columns) {
		++row;
		column = 0;
		layout.wrapAtEnd = true;
	}
	layout.endRow = row, layout.endColumn = column;
	if (cursor >= line.size())
		layout.cursorRow = row, layout.cursorColumn = column;
	return layout;
}

void LineEditing::Start()
{
	line_.clear();
	cursor_ = 0;
	state_ = State::Normal;
	recalled_ = history_.size();
	draft_.clear();
}

void LineEditing::Remember(const std::string &line)
{
	if (line.empty() || (!history_.empty() && history_.back() == line))
		return;
	if (history_.size() == kHistoryLines)
		history_.pop_front();
	history_.push_back(line);
}

void LineEditing::EscapeAlone()
{
	if (state_ == State::Escape)
		state_ = State::Normal;
}

LineEditing::Result LineEditing::Feed(unsigned char byte)
{
	switch (state_) {
	case State::Literal:
		state_ = State::Normal;
		Insert(byte);
		return Result::Editing;
	case State::Escape:
		state_ = State::Normal;
		if (byte == '[') {
			state_ = State::Csi;
			parameters_.clear();
		} else if (byte == 'O') {
			state_ = State::Ss3;
		} else if (byte == 'b' || byte == 'B') {
			WordLeft();
		} else if (byte == 'f' || byte == 'F') {
			WordRight();
		} else if (byte == kDelete || byte == Control('H')) {
			CutWordBefore();
		} else if (byte == kEscape) {
			state_ = State::Escape;
		}
		// Alt with any other key: nothing.
		return Result::Editing;
	case State::Csi:
		if (byte >= 0x20 && byte <= 0x3F) {  // parameter and intermediate bytes
			if (parameters_.size() < kLongestParameters)
				parameters_ += static_cast<char>(byte);
			else
				parameters_ = "?";  // too long for any key we bind
			return Result::Editing;
		}
		state_ = State::Normal;
		if (byte >= 0x40 && byte <= 0x7E) {
			Sequence(static_cast<char>(byte));
			return Result::Editing;
		}
		return Key(byte);  // a broken sequence: the byte stands for itself
	case State::Ss3:
		state_ = State::Normal;
		parameters_.clear();
		if (byte >= 0x40 && byte <= 0x7E) {
			Sequence(static_cast<char>(byte));
			return Result::Editing;
		}
		return Key(byte);
	case State::Normal:
		break;
	}
	return Key(byte);
}

LineEditing::Result LineEditing::Key(unsigned char byte)
{
	switch (byte) {
	case '\r':
	case '\n':
		return Result::Done;
	case kEscape:
		state_ = State::Escape;
		break;
	case Control('V'):
		state_ = State::Literal;
		break;
	case Control('A'):
		cursor_ = 0;
		break;
	case Control('E'):
		cursor_ = line_.size();
		break;
	case Control('B'):
		MoveLeft();
		break;
	case Control('F'):
		MoveRight();
		break;
	case Control('H'):
	case kDelete:
		if (cursor_ > 0) {
			const std::size_t end = cursor_;
			MoveLeft();
			Cut(cursor_, end);
		}
		break;
	case Control('D'):
		if (line_.empty())
			return Result::EndOfInput;
		if (cursor_ < line_.size())
			Cut(cursor_, NextCharacter(line_, cursor_));
		break;
	case Control('K'):
		Cut(cursor_, line_.size());
		break;
	case Control('U'):
		Cut(0, cursor_);
		break;
	case Control('W'):
		CutWordBefore();
		break;
	case Control('P'):
		Sequence('A');
		break;
	case Control('N'):
		Sequence('B');
		break;
	default:
		// Tab is a character of the line; other control keys do nothing.
		if (byte >= 0x20 || byte == '\t')
			Insert(byte);
		break;
	}
	return Result::Editing;
}

// A complete control sequence: its parameters are in parameters_.
void LineEditing::Sequence(char final)
{
	const std::string &p = parameters_;
	const bool plain = p.empty() || p == "1";
	// Ctrl (5), Alt (3) or both (7) with an arrow key: by word.
	const bool byWord = p == "1;5" || p == "1;3" || p == "1;7" || p == "5";
	switch (final) {
	case 'A':
		if (plain && recalled_ > 0)
			Recall(recalled_ - 1);
		break;
	case 'B':
		if (plain && recalled_ < history_.size())
			Recall(recalled_ + 1);
		break;
	case 'C':
		if (plain)
			MoveRight();
		else if (byWord)
			WordRight();
		break;
	case 'D':
		if (plain)
			MoveLeft();
		else if (byWord)
			WordLeft();
		break;
	case 'H':
		if (plain)
			cursor_ = 0;
		break;
	case 'F':
		if (plain)
			cursor_ = line_.size();
		break;
	case '~':
		if (p == "1" || p == "7")  // Home
			cursor_ = 0;
		else if (p == "4" || p == "8")  // End
			cursor_ = line_.size();
		else if (p == "3" && cursor_ < line_.size())  // Delete
			Cut(cursor_, NextCharacter(line_, cursor_));
		break;
	default:
		break;  // a key this editor does not bind: nothing is typed
	}
}

void LineEditing::Insert(unsigned char byte)
{
	if (line_.size() >= kLongestLine)
		return;
	line_.insert(cursor_, 1, static_cast<char>(byte));
	++cursor_;
}

void LineEditing::MoveLeft()
{
	cursor_ = PreviousCharacter(line_, cursor_);
}

void LineEditing::MoveRight()
{
	cursor_ = NextCharacter(line_, cursor_);
}

void LineEditing::WordLeft()
{
	while (cursor_ > 0 && !IsWordByte(At(line_, cursor_ - 1)))
		--cursor_;
	while (cursor_ > 0 && IsWordByte(At(line_, cursor_ - 1)))
		--cursor_;
}

void LineEditing::WordRight()
{
	while (cursor_ < line_.size() && !IsWordByte(At(line_, cursor_)))
		++cursor_;
	while (cursor_ < line_.size() && IsWordByte(At(line_, cursor_)))
		++cursor_;
}

// Ctrl-W as shells have it: back over blanks, then to the previous blank.
void LineEditing::CutWordBefore()
{
	std::size_t start = cursor_;
	while (start > 0 && IsBlank(At(line_, start - 1)))
		--start;
	while (start > 0 && !IsBlank(At(line_, start - 1)))
		--start;
	Cut(start, cursor_);
}

void LineEditing::Cut(std::size_t from, std::size_t to)
{
	line_.erase(from, to - from);
	cursor_ = from;
}

void LineEditing::Recall(std::size_t entry)
{
	if (recalled_ == history_.size())
		draft_ = line_;
	recalled_ = entry;
	line_ = entry == history_.size() ? draft_ : history_[entry];
	cursor_ = line_.size();
}
