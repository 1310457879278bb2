#include "dump.h"

#include "standard_output.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kMinOffsetDigits = 6;  // "%06X"
constexpr std::size_t kHexColumnWidth = 3;  // "XX "

// "XX " for every byte value, padded to four characters so that a column is
// one four-byte copy; the fourth lands where the next column (or the
// character column) starts and is overwritten by it.
constexpr std::array<std::array<char, 4>, 256> kHexColumns = [] {
	std::array<std::array<char, 4>, 256> table{};
	for (std::size_t value = 0; value < table.size(); ++value)
		table[value] = {kHexDigits[value >> 4], kHexDigits[value & 0xF], ' ', ' '};
	return table;
}();

// The character column's character for every byte value.
constexpr std::array<char, 256> kCharacters = [] {
	std::array<char, 256> table{};
	for (std::size_t value = 0; value < table.size(); ++value)
		table[value] = DumpCharacter(static_cast<unsigned char>(value));
	return table;
}();

// Two hex digits for every byte value: an offset of six digits is three
// copies.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
	std::array<std::array<char, 2>, 256> table{};
	for (std::size_t value = 0; value < table.size(); ++value)
		table[value] = {kHexDigits[value >> 4], kHexDigits[value & 0xF]};
	return table;
}();
constexpr std::uint32_t kSixDigitOffsets = 1u << 24;

char *PutOffset(char *out, std::uint32_t offset)
{
	if (offset < kSixDigitOffsets) {  // every block the console prints
		std::memcpy(out, kHexPairs[offset >> 16].data(), 2);
		std::memcpy(out + 2, kHexPairs[offset >> 8 & 0xFF].data(), 2);
		std::memcpy(out + 4, kHexPairs[offset & 0xFF].data(), 2);
		out[6] = ':';
		out[7] = ' ';
		return out + 8;
	}
	std::size_t digits = kMinOffsetDigits;
	while (digits < 8 && (offset >> (4 * digits)) != 0)
		++digits;
	for (std::size_t i = digits; i-- > 0;)
		*out++ = kHexDigits[offset >> (4 * i) & 0xF];
	*out++ = ':';
	*out++ = ' ';
	return out;
}

// Sixteen bytes as one value, for the character column of a full line: all
// sixteen are classified and replaced at once (GCC and Clang vector
// extensions; SSE2 on x86-64, the same few instructions elsewhere).
using LineBytes = unsigned char __attribute__((vector_size(kDumpBytesPerLine)));

// A full line's hex and character columns: the hex columns written out one
// by one without a loop, the characters in one piece. The bulk of every dump.
template <std::size_t... Column>
char *PutFullColumns(char *p, const unsigned char *bytes, std::index_sequence<Column...>)
{
	static_assert(sizeof...(Column) == sizeof(LineBytes));
	(std::memcpy(p + kHexColumnWidth * Column, kHexColumns[bytes[Column]].data(), sizeof kHexColumns[0]), ...);
	p += kHexColumnWidth * sizeof...(Column);
	LineBytes line;
	std::memcpy(&line, bytes, sizeof line);
	const auto printable =
	        reinterpret_cast<LineBytes>((line >= kDumpFirstPrintable) & (line <= kDumpLastPrintable));
	const LineBytes shown = (line & printable) | (static_cast<unsigned char>(kDumpUnprintable) & ~printable);
	std::memcpy(p, &shown, sizeof shown);
	return p + sizeof...(Column);
}

// The dump loop, for any way of writing a line.
template <typename WriteLine> void Dump(const unsigned char *bytes, std::int32_t length, WriteLine writeLine)
{
	// The offset is kept unsigned and 32 bits wide: it never overflows for any
	// int32_t length, and no byte at or past `length` is read.
	const auto total = length > 0 ? static_cast<std::uint32_t>(length) : 0u;
	char line[kDumpLineCapacity];
	for (std::uint32_t offset = 0; offset < total; offset += kDumpBytesPerLine) {
		const std::uint32_t remaining = total - offset;
		const int count = remaining < kDumpBytesPerLine ? static_cast<int>(remaining) : kDumpBytesPerLine;
		writeLine(line, FormatDumpLine(bytes + offset, count, offset, line));
	}
}

}  // namespace

std::size_t FormatDumpLine(const unsigned char *bytes, int count, std::uint32_t offset, char (&out)[kDumpLineCapacity])
{
	char *p = PutOffset(out, offset);
	if (count == kDumpBytesPerLine) {
		p = PutFullColumns(p, bytes, std::make_index_sequence<kDumpBytesPerLine>());
	} else {
		for (int column = 0; column < kDumpBytesPerLine; ++column) {
			if (column < count)
				std::memcpy(p, kHexColumns[bytes[column]].data(), kHexColumnWidth);
			else
				std::memset(p, ' ', kHexColumnWidth);
			p += kHexColumnWidth;
		}
		for (int i = 0; i < count; ++i)
			*p++ = kCharacters[bytes[i]];
	}
	*p++ = '\n';
	return static_cast<std::size_t>(p - out);
}

void DumpBytes(const unsigned char *bytes, std::int32_t length)
{
	if (length <= 0)
		return;
	FlushPendingOutput();
	Dump(bytes, length, [](const char *line, std::size_t size) { WriteOutputLine(line, size); });
}

void WriteDump(std::FILE *out, const unsigned char *bytes, std::int32_t length)
{
	Dump(bytes, length, [out](const char *line, std::size_t size) {
		std::fwrite(line, 1, size, out);
		std::fflush(out);
	});
}
