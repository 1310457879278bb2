// Dump lines back into bytes: the reader behind instrument-undump.
//
//   000000: 23 39 30 30 30 30 30 30 30 34 30 1C 1E 20 22 24 #9000000040.. "$
//
// A dump line is one that starts with six (or more) hex digits and ": ".
// Every other line (a command typed at a terminal, an error message) is no
// dump line, and is skipped. A reply starts where the offset is 000000; each
// line after it carries the next offset, 16 on, and only a reply's last line
// may hold fewer than 16 bytes. A dump line is checked whole: its offset, its
// sixteen hex columns (two upper- or lower-case hex digits and a blank, or
// three blanks after the last byte) and its character column, which must be
// what the bytes show. A CR before the line's end is dropped (a dump saved on
// Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct UndumpError {
	std::size_t line = 0;  // 1 for the first line of the input
	std::string what;
};

class DumpReader {
public:
	// Takes one line of input, without its line feed. False on a damaged dump
	// line, with the reason in Error().
	bool Line(const char *text, std::size_t length);
	// Takes a whole input: lines separated by line feeds; the last may lack
	// one. False on the first damaged dump line.
	bool Text(const char *text, std::size_t length);

	// The replies read so far, each the bytes its dump lines gave.
	std::size_t ReplyCount() const { return starts_.size(); }
	std::span<const unsigned char> Reply(std::size_t index) const;
	std::vector<std::vector<unsigned char>> Replies() const;
	const UndumpError &Error() const { return error_; }

private:
	bool Fail(const std::string &what);

	// The bytes of every reply, one after the other, and where each starts:
	// one buffer, sized once for a whole text.
	std::vector<unsigned char> bytes_;
	std::vector<std::size_t> starts_;
	std::size_t lineNumber_ = 0;
	bool lastLineFull_ = false;  // the last dump line held 16 bytes: another may follow
	UndumpError error_;
};

// The payload of an IEEE 488.2 definite-length block at the start of
// `reply`: '#', one digit n (1 to 9), n digits of length, then that many
// bytes (what follows them, a line feed say, is not part of it). False,
// with the reason in `why`, when the reply is no such block or is shorter
// than its length says.
bool BlockPayload(std::span<const unsigned char> reply, std::size_t &begin, std::size_t &size, std::string &why);
