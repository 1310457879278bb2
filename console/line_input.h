// Reading the user's lines from standard input.
#pragma once

#include <cstddef>
#include <cstdio>

// lineBuffer's size: the longest line kept is one byte shorter, for the NUL.
inline constexpr std::size_t kLineBufferSize = 1000;

enum class LineStatus {
	Line,  // a line was stored
	EndOfInput  // nothing was left to read, or reading failed
};

// Reads one line from `in` into `buffer` as a NUL-terminated text.
//
// The line feed that ends the line is consumed and not stored. Of a longer
// line the first size - 1 bytes are kept and the rest, up to and including
// its line feed, is read and dropped. When `dropCrBeforeLf` is set, a
// carriage return directly before the line feed is dropped too (the stream
// has not done it already); any other carriage return stays. A last line
// without a line feed is a line like any other.
LineStatus ReadLine(std::FILE *in, char *buffer, std::size_t size, bool dropCrBeforeLf);

// The same rules over the bytes [text, text + length), a line already read
// by a line editor: they end at its line feed, or at `length`.
LineStatus TakeLine(const char *text, std::size_t length, char *buffer, std::size_t size, bool dropCrBeforeLf);
