// The line a person edits at a terminal, as bytes: every byte that is not an
// editing key goes into the line as typed, with no character-set conversion,
// so that a line typed sends what the same line piped sends. Keys come in as
// the terminal sends them, one byte at a time; escape sequences are taken
// whole, and one this editor does not bind is dropped whole.
//
//   Left, Right, Ctrl-B, Ctrl-F      a character (as a person sees one, or a byte)
//   Ctrl-Left, Ctrl-Right, Alt-B/F   a word
//   Home, End, Ctrl-A, Ctrl-E        the start or end of the line
//   Backspace, Ctrl-H; Delete        the character before or under the cursor
//   Ctrl-D                           the character under the cursor; on an
//                                    empty line, the end of the input
//   Ctrl-U, Ctrl-K                   cut to the start or to the end
//   Ctrl-W, Alt-Backspace            cut the word before the cursor
//   Up, Down, Ctrl-P, Ctrl-N         the lines of this session
//   Ctrl-V                           the next byte goes in as it is (the
//                                    terminal's signal keys too)
//   Enter, Ctrl-J                    the line is done
//
// Tab and bytes 0x80 to 0xFF are characters of the line. Other control keys
// do nothing.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

class EditedLine {
public:
	enum class Result {
		Editing,
		Done,  // Line() is complete
		EndOfInput,  // Ctrl-D on an empty line
	};

	// What the bytes typed stand for: the keys of the table above.
	enum class Key {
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

	static constexpr std::size_t kHistoryLines = 1000;
	// Bytes a line can hold; the console keeps the first 999 of them anyway.
	static constexpr std::size_t kLongestLine = 65536;

	// Starts a new, empty line.
	void Start();
	// One byte as the terminal sent it.
	Result Feed(unsigned char byte);
	// A lone ESC, with nothing after it for a moment: the Escape key, dropped.
	void EscapeAlone();
	// An escape sequence has begun and is not complete.
	bool InEscape() const
	{
		return reading_ == Reading::Escape || reading_ == Reading::Csi || reading_ == Reading::Ss3;
	}
	// Ctrl-V came: the next byte goes into the line, whatever it is.
	bool TakesNextByteLiterally() const { return reading_ == Reading::Literal; }

	const std::string &Line() const { return line_; }
	std::size_t Cursor() const { return cursor_; }

	// Keeps a finished line for Up and Down.
	void Remember(const std::string &line);

private:
	// Where the bytes of a key have got to.
	enum class Reading { Normal, Escape, Csi, Ss3, Literal };

	Key KeyFor(unsigned char byte);
	Key SequenceKey(char final) const;
	Result Apply(Key key, unsigned char byte);
	void Insert(unsigned char byte);
	void WordLeft();
	void WordRight();
	void Cut(std::size_t from, std::size_t to);
	void CutWordBefore();
	void Recall(std::size_t entry);
	void KeepCursorBetweenCharacters();

	std::string line_;
	std::size_t cursor_ = 0;
	Reading reading_ = Reading::Normal;
	std::string parameters_;  // of the control sequence being read
	std::deque<std::string> history_;
	std::size_t recalled_ = 0;  // the history entry shown; history_.size(): the line being typed
	std::string draft_;  // the line being typed, while a history entry is shown
};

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
	std::size_t endRow = 0, endColumn = 0;
	std::size_t cursorRow = 0, cursorColumn = 0;
	bool wrapAtEnd = false;
};
LineLayout LayOut(const std::string &line, std::size_t cursor, std::size_t columns);

// The most rows a line can take, from its first to the row after its end,
// whatever width a terminal gives a character (none to two columns; a byte
// shown as a form, its form's).
std::size_t MostRows(const std::string &line, std::size_t columns);

// The length of the UTF-8 sequence at `at`: a valid one, else 1.
std::size_t CharacterLength(const std::string &line, std::size_t at);
// Where the user-perceived character (a grapheme cluster: a letter with its
// combining marks, an emoji sequence) at `at` ends, and where the one before
// `at` starts. A byte that is no UTF-8 is a character of its own.
std::size_t NextCharacter(const std::string &line, std::size_t at);
std::size_t PreviousCharacter(const std::string &line, std::size_t at);
