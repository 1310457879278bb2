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

#include "key_reader.h"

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
	using Key = EditKey;

	static constexpr std::size_t kHistoryLines = 1000;
	// Bytes a line can hold; the console keeps the first 999 of them anyway.
	static constexpr std::size_t kLongestLine = 65536;

	// Starts a new, empty line.
	void Start();
	// One byte as the terminal sent it.
	Result Feed(unsigned char byte);
	// A lone ESC, with nothing after it for a moment: the Escape key, dropped.
	void EscapeAlone() { keys_.EscapeAlone(); }
	// An escape sequence has begun and is not complete.
	bool InEscape() const { return keys_.InEscape(); }
	// Ctrl-V came: the next byte goes into the line, whatever it is.
	bool TakesNextByteLiterally() const { return keys_.TakesNextByteLiterally(); }

	const std::string &Line() const { return line_; }
	std::size_t Cursor() const { return cursor_; }

	// Keeps a finished line for Up and Down.
	void Remember(const std::string &line);

private:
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
	KeyReader keys_;
	std::deque<std::string> history_;
	std::size_t recalled_ = 0;  // the history entry shown; history_.size(): the line being typed
	std::string draft_;  // the line being typed, while a history entry is shown
};
