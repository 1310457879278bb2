/*
 * Checks dump output at two levels. The line tests call FormatDumpLine through Format and compare
 * the returned text with a table of written-out lines, then with lines the test builds itself for
 * all 256 byte values. The dump tests call DumpBytes through CaptureDump, which collects what
 * reaches standard output, and cover lengths that print nothing, the split into lines of sixteen,
 * and the order against text still held by stdio.
 */
#include "dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The string is built from the returned size and not from a terminating zero, so a wrong size
// fails the comparison just as a wrong character does.
std::string Format(const std::vector<unsigned char> &bytes, std::uint32_t offset)
{
	char line[kDumpLineCapacity];
	const std::size_t size = FormatDumpLine(bytes.data(), static_cast<int>(bytes.size()), offset, line);
	return std::string(line, size);
}

// Counts upward from `first`: Range('A', 16) gives 0x41 to 0x50, and Range(0xF0, 16) ends exactly
// at 0xFF. The cast would wrap anything higher back to 0x00.
std::vector<unsigned char> Range(unsigned first, unsigned count)
{
	std::vector<unsigned char> bytes;
	for (unsigned i = 0; i < count; ++i)
		bytes.push_back(static_cast<unsigned char>(first + i));
	return bytes;
}

// One row of the table below; `what` is printed only when the comparison fails.
struct LineCase {
	const char *what;
	std::vector<unsigned char> bytes;
	std::uint32_t offset;
	const char *expected;
};

// Expected lines written out by hand from the line layout: offset field at
// 0-5, ": " at 6-7, hex columns at 8-55, characters from 56.
const LineCase kLineCases[] = {
        {"start-up vendor read, 60 characters",
         {0x01, 0x02, 0x03, 0x04},
         0,
         "000000: 01 02 03 04                                     ....\n"},
        {"full line, 72 characters", Range('A', 16), 0,
         "000000: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ABCDEFGHIJKLMNOP\n"},
        {"one byte on the second line", {'Q'}, 0x10, "000010: 51                                              Q\n"},
        {"upper-case hex, eleventh line's offset",
         {0xAB, 0xcd, 0xEF},
         0xA0,
         "0000A0: AB CD EF                                        ...\n"},
        {"printable bounds",
         {0x1F, 0x20, 0x7E, 0x7F},
         0,
         "000000: 1F 20 7E 7F                                     . ~.\n"},
        {"control characters",
         {0x00, 0x09, 0x0A, 0x0D},
         0,
         "000000: 00 09 0A 0D                                     ....\n"},
        {"high bytes", {0x80, 0xC3, 0xA9, 0xFF}, 0, "000000: 80 C3 A9 FF                                     ....\n"},
        {"full line, both printable bounds and their neighbours",
         {0x00, 0x09, 0x0A, 0x0D, 0x1F, 0x20, 0x21, 0x41, 0x7D, 0x7E, 0x7F, 0x80, 0xA9, 0xDF, 0xFE, 0xFF},
         0x20,
         "000020: 00 09 0A 0D 1F 20 21 41 7D 7E 7F 80 A9 DF FE FF ..... !A}~......\n"},
        {"last line of the largest reply", Range(0xF0, 16), 0x7FFF0,
         "07FFF0: F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF ................\n"},
        {"offset wider than six digits keeps all its digits",
         {'x'},
         0x1234560,
         "1234560: 78                                              x\n"},
        {"largest offset", {'x'}, 0x7FFFFFF0, "7FFFFFF0: 78                                              x\n"},
};

TEST(FormatDumpLine, MatchesLayout)
{
	for (const LineCase &c : kLineCases)
		EXPECT_EQ(Format(c.bytes, c.offset), c.expected) << c.what;
}

TEST(FormatDumpLine, EveryByteValue)
{
	for (unsigned value = 0; value < 256; ++value) {
		const std::string line = Format({static_cast<unsigned char>(value)}, 0);
		char hex[3];
		std::snprintf(hex, sizeof hex, "%02X", value);
		// The test's own statement of the printable range, both ends included: 0x20 and 0x7E
		// appear as themselves, while 0x1F and 0x7F become dots.
		const char shown = value >= 0x20 && value <= 0x7E ? static_cast<char>(value) : '.';
		// One byte takes columns 8 and 9, and the characters start at 56, so 46 blanks fill
		// columns 10 to 55.
		EXPECT_EQ(line, std::string("000000: ") + hex + std::string(46, ' ') + shown + "\n") << value;
		// The same byte filling a line, which takes the full-line path.
		std::string full = "000000: ";
		// Each column is two digits and a blank, so sixteen of them fill 8 to 55 and the
		// characters follow without further padding.
		for (int column = 0; column < 16; ++column)
			full += std::string(hex) + " ";
		EXPECT_EQ(Format(std::vector<unsigned char>(16, static_cast<unsigned char>(value)), 0),
		          full + std::string(16, shown) + "\n")
		        << value;
	}
}

// DumpBytes writes to stdout; capture it through a temporary file.
std::string CaptureDump(const unsigned char *bytes, std::int32_t length)
{
	// The capture redirects the file descriptor itself, so it also catches lines that are written
	// to descriptor 1 without going through stdio.
	testing::internal::CaptureStdout();
	DumpBytes(bytes, length);
	return testing::internal::GetCapturedStdout();
}

TEST(DumpBytes, EmptyAndNegativeLengthsPrintNothing)
{
	const unsigned char byte = 'x';
	EXPECT_EQ(CaptureDump(&byte, 0), "");
	EXPECT_EQ(CaptureDump(&byte, -1), "");
	// A null pointer is acceptable here because a length below one must be turned away before any
	// byte is read. INT32_MIN is the one length whose negation does not fit in 32 bits.
	EXPECT_EQ(CaptureDump(nullptr, INT32_MIN), "");
}

TEST(DumpBytes, SplitsIntoLinesOfSixteen)
{
	// Thirty-three bytes are two full lines and one byte more, so the three lengths below fall on
	// and just past the line boundaries.
	const std::vector<unsigned char> bytes = Range('0', 33);
	EXPECT_EQ(CaptureDump(bytes.data(), 16),
	          "000000: 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 0123456789:;<=>?\n");
	// An exact multiple of sixteen must end after its last full line, with no empty line at offset
	// 0x20.
	EXPECT_EQ(CaptureDump(bytes.data(), 32),
	          "000000: 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 0123456789:;<=>?\n"
	          "000010: 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F @ABCDEFGHIJKLMNO\n");
	// The 33rd byte opens a third line, padded like any other short line.
	EXPECT_EQ(CaptureDump(bytes.data(), 33),
	          "000000: 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 0123456789:;<=>?\n"
	          "000010: 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F @ABCDEFGHIJKLMNO\n"
	          "000020: 50                                              P\n");
}

TEST(DumpBytes, WhatStdioHoldsForStandardOutputGoesFirst)
{
	// The dump writes past the C library's buffer; what is still in that
	// buffer must not be overtaken.
	testing::internal::CaptureStdout();
	// The text is short and has no newline, so a buffered stdout keeps it until something flushes
	// the stream.
	std::fputs("held by stdio|", stdout);
	const unsigned char byte = 'x';
	DumpBytes(&byte, 1);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "held by stdio|000000: 78" + std::string(46, ' ') + "x\n");
}

}  // namespace
