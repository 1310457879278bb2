#include "dump.h"

#include <array>
#include <cstdio>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kMinOffsetDigits = 6;  // "%06X"
constexpr unsigned char kFirstPrintable = 0x20;  // blank
constexpr unsigned char kLastPrintable = 0x7E;  // tilde
constexpr char kUnprintable = '.';

// "XX " for every byte value: one copy per column instead of a formatted print.
constexpr std::array<std::array<char, 3>, 256> kHexColumns = [] {
	std::array<std::array<char, 3>, 256> table{};
	for (std::size_t value = 0; value < table.size(); ++value)
		table[value] = {kHexDigits[value >> 4], kHexDigits[value & 0xF], ' '};
	return table;
}();

char *PutOffset(char *out, std::uint32_t offset)
{
	std::size_t digits = kMinOffsetDigits;
	while (digits < 8 && (offset >> (4 * digits)) != 0)
		++digits;
	for (std::size_t i = digits; i-- > 0;) {
		*out++ = kHexDigits[offset >> (4 * i) & 0xF];
	}
	*out++ = ':';
	*out++ = ' ';
	return out;
}

}  // namespace

std::size_t FormatDumpLine(const unsigned char *bytes, int count, std::uint32_t offset, char (&out)[kDumpLineCapacity])
{
	char *p = PutOffset(out, offset);
	for (int column = 0; column < kDumpBytesPerLine; ++column) {
		if (column < count) {
			const auto &hex = kHexColumns[bytes[column]];
			p[0] = hex[0];
			p[1] = hex[1];
			p[2] = hex[2];
		} else {
			p[0] = p[1] = p[2] = ' ';
		}
		p += 3;
	}
	for (int i = 0; i < count; ++i) {
		const unsigned char byte = bytes[i];
		*p++ = byte >= kFirstPrintable && byte <= kLastPrintable ? static_cast<char>(byte) : kUnprintable;
	}
	*p++ = '\n';
	return static_cast<std::size_t>(p - out);
}

void DumpBytes(const unsigned char *bytes, std::int32_t length)
{
	WriteDump(stdout, bytes, length);
}

void WriteDump(std::FILE *out, const unsigned char *bytes, std::int32_t length)
{
	// The offset is kept unsigned and 32 bits wide: it never overflows for any
	// int32_t length, and no byte at or past `length` is read.
	const auto total = length > 0 ? static_cast<std::uint32_t>(length) : 0u;
	char line[kDumpLineCapacity];
	for (std::uint32_t offset = 0; offset < total; offset += kDumpBytesPerLine) {
		const std::uint32_t remaining = total - offset;
		const int count = remaining < kDumpBytesPerLine ? static_cast<int>(remaining) : kDumpBytesPerLine;
		const std::size_t size = FormatDumpLine(bytes + offset, count, offset, line);
		// One write to the operating system per line: the whole line with its
		// newline goes to the stream, then the flush hands it on.
		std::fwrite(line, 1, size, out);
		std::fflush(out);
	}
}
