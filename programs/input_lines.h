// The lines of an input, read a buffer at a time: a session of any size
// takes the same memory. A line is given without its line end (LF, or CR
// LF); of a line longer than the buffer, its start and its length.
//
// The input is text as editors and shells save it: UTF-8, with or without a
// byte order mark, or UTF-16 in either byte order, with a mark or without
// (as Windows PowerShell's ">" and Tee-Object write it; told by the NUL
// beside the first character), given as UTF-8.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

class InputLines {
public:
	// Of a line longer than the buffer, this much of its start is kept.
	static constexpr std::size_t kKeptOfLongLine = 128;

	// Reads `in` from where it stands, never seeking it: standard input may
	// be a file that another program reads on from.
	explicit InputLines(std::FILE *in, std::size_t bufferSize = 1 << 18);

	// The next line: `text` holds its first min(length, kKeptOfLongLine)
	// characters at least, all of them when it fits the buffer. False at the
	// end of the input, or when it cannot be read (Failed()).
	bool Next(const char *&text, std::size_t &length);
	bool Failed() const { return failed_; }
	int Errno() const { return errno_; }  // why it cannot be read

private:
	bool Fill();
	// Up to `room` bytes of the input as UTF-8; 0 at its end.
	std::size_t Read(char *into, std::size_t room);
	void Decide(std::string &first);
	void Decode(const unsigned char *raw, std::size_t size);

	enum class Encoding { Undecided, Utf8, Utf16Le, Utf16Be };
	Encoding encoding_ = Encoding::Undecided;
	std::string decoded_;  // read and decoded, not yet in the buffer
	int oddByte_ = -1;  // UTF-16: the first byte of a unit whose second is still to come
	unsigned highSurrogate_ = 0;  // UTF-16: the first half of a pair

	std::FILE *in_;
	std::vector<char> buffer_;
	std::size_t begin_ = 0;  // the unread bytes are [begin_, end_)
	std::size_t end_ = 0;
	bool ended_ = false;
	bool failed_ = false;
	int errno_ = 0;
	// A line longer than the buffer: its start, how much of it went by, and
	// its last character so far.
	std::vector<char> longStart_;
	std::size_t longLength_ = 0;
	char longLast_ = 0;
};
