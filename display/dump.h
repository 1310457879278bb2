// Reply display: received bytes as dump lines on standard output.
//
//   000000: 2A 49 44 4E 3F 0A                                *IDN?.
//
// Sixteen bytes a line: a six-digit (at least) upper-case hex offset, the bytes
// in hex, then the bytes as characters, with "." for anything outside 0x20-0x7E.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr int kDumpBytesPerLine = 16;

// The character column shows a byte as itself from blank to tilde, as "."
// otherwise.
inline constexpr unsigned char kDumpFirstPrintable = 0x20;  // blank
inline constexpr unsigned char kDumpLastPrintable = 0x7E;  // tilde
inline constexpr char kDumpUnprintable = '.';
constexpr char DumpCharacter(unsigned char byte)
{
	return byte >= kDumpFirstPrintable && byte <= kDumpLastPrintable ? static_cast<char>(byte) : kDumpUnprintable;
}

// Longest line FormatDumpLine can produce, its newline included: an offset of
// up to eight hex digits ("%06X" widens for large offsets), ": ", sixteen
// three-character hex columns and sixteen characters.
inline constexpr std::size_t kDumpLineCapacity = 8 + 2 + 3 * kDumpBytesPerLine + kDumpBytesPerLine + 1;

// Composes the dump line for `count` bytes (1 to 16) found at offset `offset`
// of their block, newline included, into `out`. Returns the number of
// characters written; no terminating NUL is added.
std::size_t FormatDumpLine(const unsigned char *bytes, int count, std::uint32_t offset, char (&out)[kDumpLineCapacity]);

// Prints a block of `length` bytes as dump lines on standard output, each
// line with one write that reaches the reader at once (one system call a
// line on POSIX systems). A length of 0 or less prints nothing. Write
// failures are ignored. Reads no byte at or past `length`.
void DumpBytes(const unsigned char *bytes, std::int32_t length);

// The same lines on a stream, each written and flushed on its own.
void WriteDump(std::FILE *out, const unsigned char *bytes, std::int32_t length);
