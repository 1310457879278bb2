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
// what the bytes show.
//
// DumpLines reads a line at a time and keeps only where the reply has got
// to, so that a session of any size is read in constant memory; DumpReader
// keeps every reply of a text, for tests and for small inputs.
#pragma once

#include "dump.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct UndumpError {
	std::size_t line = 0;  // 1 for the first line of the input
	std::string what;
};

// The bytes of one dump line.
struct DumpLine {
	static constexpr std::size_t kBytes = kDumpBytesPerLine;
	bool startsReply = false;  // its offset is 000000
	std::size_t count = 0;
	unsigned char bytes[kBytes] = {};
};

class DumpLines {
public:
	enum class Kind { Other, Dump, Damaged };
	// No dump line is longer than this (an offset of 16 digits, ": ", the
	// hex columns and 16 characters): Read looks at no more of a line.
	static constexpr std::size_t kLongestDumpLine = 16 + 2 + 3 * DumpLine::kBytes + DumpLine::kBytes;

	// Takes the next line of the input, without its line end (LF or CR LF).
	// `text` holds at least the first min(length, kLongestDumpLine)
	// characters of the line. Damaged: the reason is in Error().
	Kind Read(const char *text, std::size_t length, DumpLine &line);
	const UndumpError &Error() const { return error_; }

private:
	Kind Fail(const std::string &what);

	std::size_t lineNumber_ = 0;
	bool inReply_ = false;
	std::uint64_t nextOffset_ = 0;  // what the next line of the reply must carry
	bool lastLineFull_ = false;  // the last dump line held 16 bytes: another may follow
	UndumpError error_;
};

class DumpReader {
public:
	// Takes a whole input: lines separated by line feeds (a CR before one is
	// dropped: a session saved on Windows); the last may lack one. False on
	// the first damaged dump line, with the reason in Error().
	bool Text(const char *text, std::size_t length);

	std::size_t ReplyCount() const { return replies_.size(); }
	const std::vector<std::vector<unsigned char>> &Replies() const { return replies_; }
	const UndumpError &Error() const { return lines_.Error(); }

private:
	DumpLines lines_;
	std::vector<std::vector<unsigned char>> replies_;
};

// The payload of an IEEE 488.2 definite-length block at the start of
// `reply`: '#', one digit n (1 to 9), n digits of length, then that many
// bytes (what follows them, a line feed say, is not part of it). False,
// with the reason in `why`, when the reply is no such block or is shorter
// than its length says.
bool BlockPayload(std::span<const unsigned char> reply, std::size_t &begin, std::size_t &size, std::string &why);
