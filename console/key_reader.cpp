#include "key_reader.h"

#include <iterator>

namespace {

constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kDelete = 0x7F;
constexpr std::size_t kLongestParameters = 16;  // of a control sequence we bind; longer ones are dropped

constexpr unsigned char Control(char letter)
{
	return static_cast<unsigned char>(letter - '@');
}

using Key = EditKey;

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

EditKey KeyReader::SequenceKey(char final) const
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

EditKey KeyReader::Read(unsigned char byte)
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
	const Key key = ByteKey(std::begin(kControlKeys), std::end(kControlKeys), byte,
	                        character && byte != kDelete ? Key::Character : Key::Unbound);
	if (key == Key::EscapeStart)
		reading_ = Reading::Escape;
	else if (key == Key::Literal)
		reading_ = Reading::Literal;
	return key;
}

void KeyReader::EscapeAlone()
{
	if (reading_ == Reading::Escape)
		reading_ = Reading::Normal;
}
