// The keys a terminal's bytes stand for, read one byte at a time: the one
// parser of escape sequences (ESC, CSI, SS3, Alt with a key) and of Ctrl-V,
// which takes the next byte as it is. The bindings are the editor's
// (edited_line.h).
#pragma once

#include <cstddef>
#include <string>

// What the bytes typed stand for.
enum class EditKey {
	Unbound,  // a key this editor does not bind, or part of one still coming
	Character,  // the byte goes into the line
	Enter,
	EscapeStart,  // ESC: a sequence, or Alt with a key, may follow
	Literal,  // Ctrl-V
	Left,
	Right,
	WordLeft,
	WordRight,
	Home,
	End,
	Backspace,
	Delete,
	DeleteOrEnd,  // Ctrl-D
	CutToStart,
	CutToEnd,
	CutWordBefore,
	Up,
	Down,
};

class KeyReader {
public:
	// The key this byte completes; Unbound while one is still coming.
	EditKey Read(unsigned char byte);
	// A lone ESC, with nothing after it for a moment: the Escape key, dropped.
	void EscapeAlone();
	// Forgets a key begun.
	void Reset() { reading_ = Reading::Normal; }
	// An escape sequence has begun and is not complete.
	bool InEscape() const
	{
		return reading_ == Reading::Escape || reading_ == Reading::Csi || reading_ == Reading::Ss3;
	}
	// Ctrl-V came: the next byte is a character, whatever it is.
	bool TakesNextByteLiterally() const { return reading_ == Reading::Literal; }

private:
	// Where the bytes of a key have got to.
	enum class Reading { Normal, Escape, Csi, Ss3, Literal };

	EditKey SequenceKey(char final) const;

	Reading reading_ = Reading::Normal;
	std::string parameters_;  // of the control sequence being read
};
