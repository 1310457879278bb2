// Stepping through a line of bytes by the characters a person sees: UTF-8
// sequences, code points, and grapheme clusters (a letter with its
// combining marks, an emoji sequence). A byte that is no UTF-8 is a
// character of its own, so that any line of bytes can be stepped through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The byte at `at`, as a byte.
inline unsigned char ByteAt(const std::string &line, std::size_t at)
{
	return static_cast<unsigned char>(line[at]);
}

// A UTF-8 continuation byte: 10xxxxxx.
inline bool IsContinuation(unsigned char byte)
{
	return (byte & 0xC0) == 0x80;
}

// The length of the UTF-8 sequence at `at`: a valid one, else 1.
std::size_t CharacterLength(const std::string &line, std::size_t at);

// Where the user-perceived character at `at` ends, and where the one before
// `at` starts.
std::size_t NextCharacter(const std::string &line, std::size_t at);
std::size_t PreviousCharacter(const std::string &line, std::size_t at);

// One code point of the line (a valid UTF-8 sequence that ends by `to`), or
// one byte that is none: how long it is, and its code point (-1 for a byte
// from 0x80 up).
struct Unit {
	std::size_t length;
	std::int32_t codePoint;
};
Unit UnitAt(const std::string &line, std::size_t at, std::size_t to);

// A control character, C0 or C1, DEL included.
bool IsControl(std::int32_t codePoint);
