#include "edited_line.h"

#include "utf8_characters.h"

#include <algorithm>

namespace {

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

}  // namespace

void EditedLine::Start()
{
	line_.clear();
	cursor_ = 0;
	keys_.Reset();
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

EditedLine::Result EditedLine::Feed(unsigned char byte)
{
	return Apply(keys_.Read(byte), byte);
}

EditedLine::Result EditedLine::Apply(Key key, unsigned char byte)
{
	switch (key) {
	case Key::Unbound:
	case Key::EscapeStart:  // the key reader reads what follows
	case Key::Literal:
		break;
	case Key::Character:
		Insert(byte);
		break;
	case Key::Enter:
		return Result::Done;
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
		if (IsContinuation(ByteAt(line_, lead)))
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
	while (cursor_ > 0 && !IsWordByte(ByteAt(line_, cursor_ - 1)))
		--cursor_;
	while (cursor_ > 0 && IsWordByte(ByteAt(line_, cursor_ - 1)))
		--cursor_;
}

void EditedLine::WordRight()
{
	while (cursor_ < line_.size() && !IsWordByte(ByteAt(line_, cursor_)))
		++cursor_;
	while (cursor_ < line_.size() && IsWordByte(ByteAt(line_, cursor_)))
		++cursor_;
}

// Ctrl-W as shells have it: back over blanks, then to the previous blank.
void EditedLine::CutWordBefore()
{
	std::size_t start = cursor_;
	while (start > 0 && IsBlank(ByteAt(line_, start - 1)))
		--start;
	while (start > 0 && !IsBlank(ByteAt(line_, start - 1)))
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
