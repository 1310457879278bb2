#include "line_editing.h"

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

ShownText Show(const std::string &line, std::size_t from, std::size_t to)
{
	static constexpr char kHex[] = "0123456789ABCDEF";
	ShownText shown;
	for (std::size_t at = from; at < to;) {
		const unsigned char byte = At(line, at);
		const std::size_t length = CharacterLength(line, at);
		if (length > 1 && at + length <= to) {
			shown.text.append(line, at, length);
			shown.columns += 1;
			at += length;
			continue;
		}
		if (byte < 0x20 || byte == kDelete) {
			shown.text += '^';
			shown.text += static_cast<char>(byte ^ 0x40);
			shown.columns += 2;
		} else if (byte < 0x80) {
			shown.text += static_cast<char>(byte);
			shown.columns += 1;
		} else {
			shown.text += "\\x";
			shown.text += kHex[byte >> 4];
			shown.text += kHex[byte & 0x0F];
			shown.columns += 4;
		}
		++at;
	}
	return shown;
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
			Cut(cursor_, cursor_ + CharacterLength(line_, cursor_));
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
			Cut(cursor_, cursor_ + CharacterLength(line_, cursor_));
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
	if (cursor_ == 0)
		return;
	// Back over a whole UTF-8 sequence when the bytes before the cursor end
	// one; otherwise one byte.
	std::size_t start = cursor_ - 1;
	while (start > 0 && cursor_ - start < 4 && IsContinuation(At(line_, start)))
		--start;
	cursor_ = start + CharacterLength(line_, start) == cursor_ ? start : cursor_ - 1;
}

void LineEditing::MoveRight()
{
	if (cursor_ < line_.size())
		cursor_ += CharacterLength(line_, cursor_);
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
