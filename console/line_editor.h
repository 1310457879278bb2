// Line editing and history for a person typing at a terminal: the arrow
// keys, Home and End, Ctrl-A/E/K/U/W, Up and Down through this session's
// lines. No prompt, and nothing is written to disk. Where standard input is
// not a terminal, or the platform edits lines itself (the Windows console),
// there is no editor and lines are read as they come.
#pragma once

#include "line_input.h"

#include <cstddef>
#include <cstdio>
#include <memory>

class LineEditor {
public:
	// An editor for `in` when it is a terminal this platform edits on.
	explicit LineEditor(std::FILE *in);
	~LineEditor();
	LineEditor(const LineEditor &) = delete;
	LineEditor &operator=(const LineEditor &) = delete;

	bool Active() const { return terminal_ != nullptr; }

	// Reads one edited line, under ReadLine's rules; Ctrl-D on an empty line
	// ends the input. The line stays in the history.
	LineStatus Read(char *buffer, std::size_t size, bool dropCrBeforeLf);

private:
	// The terminal being edited on: its descriptors, the line, what is drawn.
	struct Terminal;
	std::unique_ptr<Terminal> terminal_;
};
