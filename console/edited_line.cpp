#include "edited_line.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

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

namespace {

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

}  // namespace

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

void EditedLine::Start()
{
	line_.clear();
	cursor_ = 0;
	reading_ = Reading::Normal;
	recalled_ = history_.size();
	draft_.clear();
}

void EditedLine::Remember(const std::string &line)
{
	if (line.empty() || (!history_.empty() && history_.back() == line))
		return;
	if (history_.size() == kHistoryLines)
		history_.pop_front();
	history_.push_back(line);
}

void EditedLine::EscapeAlone()
{
	if (reading_ == Reading::Escape)
		reading_ = Reading::Normal;
}

namespace {

using Key = EditedLine::Key;

struct ByteBinding {
	unsigned char byte;
	Key key;
};

// The control keys, as the table at the top of edited_line.h gives them.
constexpr ByteBinding kControlKeys[] = {
        {'\r', Key::Enter},
        {'\n', Key::Enter},
        {kEscape, Key::EscapeStart},
        {Control('V'), Key::Literal},
        {Control('A'), Key::Home},
        {Control('E'), Key::End},
        {Control('B'), Key::Left},
        {Control('F'), Key::Right},
        {Control('H'), Key::Backspace},
        {kDelete, Key::Backspace},
        {Control('D'), Key::DeleteOrEnd},
        {Control('K'), Key::CutToEnd},
        {Control('U'), Key::CutToStart},
        {Control('W'), Key::CutWordBefore},
        {Control('P'), Key::Up},
        {Control('N'), Key::Down},
};

// Alt with a key: ESC, then the key's byte.
constexpr ByteBinding kAltKeys[] = {
        {'b', Key::WordLeft},  {'B', Key::WordLeft},          {'f', Key::WordRight},
        {'F', Key::WordRight}, {kDelete, Key::CutWordBefore}, {Control('H'), Key::CutWordBefore},
};

// Control sequences by their final byte (CSI, or SS3 for some terminals'
// cursor keys); with a Ctrl or Alt modifier the arrows go by word.
struct SequenceBinding {
	char final;
	Key plain, modified;
};
constexpr SequenceBinding kSequences[] = {
        {'A', Key::Up, Key::Unbound},    {'B', Key::Down, Key::Unbound}, {'C', Key::Right, Key::WordRight},
        {'D', Key::Left, Key::WordLeft}, {'H', Key::Home, Key::Unbound}, {'F', Key::End, Key::Unbound},
};

// ESC [ N ~: the keys of the editing pad by their number.
struct NumberBinding {
	int number;
	Key key;
};
constexpr NumberBinding kNumberedKeys[] = {
        {1, Key::Home}, {7, Key::Home}, {4, Key::End}, {8, Key::End}, {3, Key::Delete},
};

// The xterm modifier parameter: 1 + Shift 1, Alt 2, Ctrl 4.
constexpr int kAltModifier = 2, kCtrlModifier = 4;

Key ByteKey(const ByteBinding *begin, const ByteBinding *end, unsigned char byte, Key otherwise)
{
	for (const ByteBinding *binding = begin; binding != end; ++binding)
		if (binding->byte == byte)
			return binding->key;
	return otherwise;
}

}  // namespace

EditedLine::Key EditedLine::SequenceKey(char final) const
{
	// The parameters: up to two numbers separated by ';', an empty one 1.
	// Anything else is a key this editor does not bind.
	int numbers[2] = {1, 1};
	std::size_t count = 0;
	for (std::size_t at = 0;;) {
		const std::size_t end = parameters_.find(';', at);
		const std::string field =
		        parameters_.substr(at, end == std::string::npos ? std::string::npos : end - at);
		if (count == 2 || field.size() > 3 || field.find_first_not_of("0123456789") != std::string::npos)
			return Key::Unbound;
		if (!field.empty())
			numbers[count] = std::stoi(field);
		++count;
		if (end == std::string::npos)
			break;
		at = end + 1;
	}
	if (final == '~') {
		if (count == 2 && numbers[1] != 1)
			return Key::Unbound;  // an editing-pad key with a modifier
		for (const NumberBinding &binding : kNumberedKeys)
			if (binding.number == numbers[0])
				return binding.key;
		return Key::Unbound;
	}
	// The modifier comes second ("ESC [ 1 ; 5 C"), or alone on some
	// terminals ("ESC [ 5 C").
	const int modifiers = (count == 2 ? numbers[1] : numbers[0]) - 1;
	const bool byWord = modifiers > 0 && (modifiers & ~(kAltModifier | kCtrlModifier)) == 0;
	for (const SequenceBinding &binding : kSequences)
		if (binding.final == final)
			return modifiers == 0 && numbers[0] == 1 ? binding.plain
			        : byWord                         ? binding.modified
			                                         : Key::Unbound;
	return Key::Unbound;
}

EditedLine::Key EditedLine::KeyFor(unsigned char byte)
{
	switch (reading_) {
	case Reading::Literal:
		reading_ = Reading::Normal;
		return Key::Character;
	case Reading::Escape:
		reading_ = Reading::Normal;
		if (byte == '[' || byte == 'O') {
			reading_ = byte == '[' ? Reading::Csi : Reading::Ss3;
			parameters_.clear();
			return Key::Unbound;
		}
		if (byte == kEscape) {
			reading_ = Reading::Escape;
			return Key::Unbound;
		}
		return ByteKey(std::begin(kAltKeys), std::end(kAltKeys), byte, Key::Unbound);  // Alt with a key
	case Reading::Csi:
		if (byte >= 0x20 && byte <= 0x3F) {  // parameter and intermediate bytes
			if (parameters_.size() < kLongestParameters)
				parameters_ += static_cast<char>(byte);
			else
				parameters_ = "?";  // too long for any key we bind
			return Key::Unbound;
		}
		[[fallthrough]];
	case Reading::Ss3:  // its parameters are none: cleared when it began
		reading_ = Reading::Normal;
		if (byte >= 0x40 && byte <= 0x7E)
			return SequenceKey(static_cast<char>(byte));
		break;  // a broken sequence: the byte stands for itself
	case Reading::Normal:
		break;
	}
	// Tab is a character of the line; other control keys do nothing.
	const bool character = byte >= 0x20 || byte == '\t';
	return ByteKey(std::begin(kControlKeys), std::end(kControlKeys), byte,
	               character && byte != kDelete ? Key::Character : Key::Unbound);
}

EditedLine::Result EditedLine::Feed(unsigned char byte)
{
	return Apply(KeyFor(byte), byte);
}

EditedLine::Result EditedLine::Apply(Key key, unsigned char byte)
{
	switch (key) {
	case Key::Unbound:
		break;
	case Key::Character:
		Insert(byte);
		break;
	case Key::Enter:
		return Result::Done;
	case Key::EscapeStart:
		reading_ = Reading::Escape;
		break;
	case Key::Literal:
		reading_ = Reading::Literal;
		break;
	case Key::Left:
		cursor_ = PreviousCharacter(line_, cursor_);
		break;
	case Key::Right:
		cursor_ = NextCharacter(line_, cursor_);
		break;
	case Key::WordLeft:
		WordLeft();
		break;
	case Key::WordRight:
		WordRight();
		break;
	case Key::Home:
		cursor_ = 0;
		break;
	case Key::End:
		cursor_ = line_.size();
		break;
	case Key::Backspace:
		Cut(PreviousCharacter(line_, cursor_), cursor_);
		break;
	case Key::DeleteOrEnd:
		if (line_.empty())
			return Result::EndOfInput;
		[[fallthrough]];
	case Key::Delete:
		Cut(cursor_, NextCharacter(line_, cursor_));
		break;
	case Key::CutToEnd:
		Cut(cursor_, line_.size());
		break;
	case Key::CutToStart:
		Cut(0, cursor_);
		break;
	case Key::CutWordBefore:
		CutWordBefore();
		break;
	case Key::Up:
		if (recalled_ > 0)
			Recall(recalled_ - 1);
		break;
	case Key::Down:
		if (recalled_ < history_.size())
			Recall(recalled_ + 1);
		break;
	}
	KeepCursorBetweenCharacters();
	return Result::Editing;
}

// A byte typed or cut may join the bytes either side of the cursor into one
// character (E6 A5, Left, 97 make 日): the cursor goes after it, so that it
// is drawn where it is and the next key lands after the character.
void EditedLine::KeepCursorBetweenCharacters()
{
	// Only the bytes just before the cursor can start a UTF-8 sequence that
	// runs past it: a long paste costs no more per byte.
	for (std::size_t back = 1; back <= 3 && back <= cursor_; ++back) {
		const std::size_t lead = cursor_ - back;
		if (IsContinuation(At(line_, lead)))
			continue;
		if (lead + CharacterLength(line_, lead) > cursor_)
			cursor_ = NextCharacter(line_, lead);
		return;
	}
}

void EditedLine::Insert(unsigned char byte)
{
	if (line_.size() >= kLongestLine)
		return;
	line_.insert(cursor_, 1, static_cast<char>(byte));
	++cursor_;
}

void EditedLine::WordLeft()
{
	while (cursor_ > 0 && !IsWordByte(At(line_, cursor_ - 1)))
		--cursor_;
	while (cursor_ > 0 && IsWordByte(At(line_, cursor_ - 1)))
		--cursor_;
}

void EditedLine::WordRight()
{
	while (cursor_ < line_.size() && !IsWordByte(At(line_, cursor_)))
		++cursor_;
	while (cursor_ < line_.size() && IsWordByte(At(line_, cursor_)))
		++cursor_;
}

// Ctrl-W as shells have it: back over blanks, then to the previous blank.
void EditedLine::CutWordBefore()
{
	std::size_t start = cursor_;
	while (start > 0 && IsBlank(At(line_, start - 1)))
		--start;
	while (start > 0 && !IsBlank(At(line_, start - 1)))
		--start;
	Cut(start, cursor_);
}

void EditedLine::Cut(std::size_t from, std::size_t to)
{
	line_.erase(from, to - from);
	cursor_ = from;
}

void EditedLine::Recall(std::size_t entry)
{
	if (recalled_ == history_.size())
		draft_ = line_;
	recalled_ = entry;
	line_ = entry == history_.size() ? draft_ : history_[entry];
	cursor_ = line_.size();
}
