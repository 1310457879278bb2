/*
 * Checks the dump reader in both directions: blocks formatted with FormatDumpLine must come back
 * byte for byte, and hand-written sessions must split into the right replies or fail with the
 * exact line number and message. The later tests cover rows that lost their trailing blanks and
 * the block header that BlockPayload parses. Tables of cases name the failing case in their
 * output, so a changed error text in the reader must be changed here too.
 */
#include "dump_reader.h"

#include "dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The dump lines of a block, as the console writes them.
std::string Dumped(const Bytes &bytes)
{
	std::string text;
	for (std::size_t at = 0; at < bytes.size(); at += kDumpBytesPerLine) {
		char line[kDumpLineCapacity];
		// The last line takes what is left: 17 bytes make a line of 16 at offset 0 and one of 1 at
		// offset 16.
		const int count = static_cast<int>(std::min<std::size_t>(kDumpBytesPerLine, bytes.size() - at));
		text.append(line, FormatDumpLine(bytes.data() + at, count, static_cast<std::uint32_t>(at), line));
	}
	return text;
}

TEST(DumpReader, GivesBackEveryBlockItsDumpCameFrom)
{
	// The sizes lie on and beside the 16-byte line boundary; 4000 bytes reach a last offset of
	// 000F90.
	for (std::size_t size : {1u, 15u, 16u, 17u, 32u, 255u, 256u, 4000u}) {
		Bytes bytes(size);
		// Since 7 is odd, each run of 256 bytes goes through every byte value, blanks and control
		// characters included; i / 256 shifts the next run, so that mixed-up runs would not
		// compare equal.
		for (std::size_t i = 0; i < size; ++i)
			bytes[i] = static_cast<unsigned char>(i * 7 + i / 256);
		DumpReader reader;
		const std::string dumped = Dumped(bytes);
		ASSERT_TRUE(reader.Text(dumped.data(), dumped.size())) << size;
		// ASSERT and not EXPECT: the next line indexes the first reply, which must exist.
		ASSERT_EQ(reader.ReplyCount(), 1u);
		EXPECT_EQ(reader.Replies()[0], bytes) << size;
	}
}

TEST(DumpReader, SplitsASessionIntoRepliesAndSkipsOtherLines)
{
	// Also mixes what the reader must take alike: LF and CR LF, a lower-case hex pair, and a last
	// line without a line feed. The second reply runs over two lines; the others start anew at
	// 000000.
	const std::string session = "000000: 20 80 00 01                                      ...\n"
	                            ":WAV:DATA?\n"
	                            "000000: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ABCDEFGHIJKLMNOP\r\n"
	                            "000010: 0a                                              .\r\n"
	                            "read usb failed\n"
	                            "000000: 7E                                              ~";
	DumpReader reader;
	ASSERT_TRUE(reader.Text(session.data(), session.size())) << reader.Error().what;
	EXPECT_EQ(reader.Replies(),
	          (std::vector<Bytes>{
	                  {0x20, 0x80, 0x00, 0x01},
	                  {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', '\n'},
	                  {'~'}}));
}

TEST(DumpReader, DamagedDumpLinesAreErrorsWithTheirLine)
{
	// A full line, so that another may follow it: the sequence error after it must name the
	// expected offset, 000010.
	const std::string full = "000000: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ABCDEFGHIJKLMNOP\n";
	struct Case {
		std::string text;
		std::size_t line;
		std::string what;
	};
	// Each text breaks one rule, and the message shows which check caught it. In the last case the
	// offset 000010 is right by count of columns, but the line before held only one byte, so the
	// reply was already over.
	const Case cases[] = {
	        {"000000: 4G 42                                           AB", 1, "bad hex pair \"4G\" in column 1"},
	        {"000000: 41 42                                           AC", 1,
	         "the character column shows 'C' for byte 42 (column 2)"},
	        {"000000: 41 7F                                           A~", 1,
	         "the character column shows '~' for byte 7F (column 2)"},
	        {"000000: 41 42                                           ABC", 1,
	         "the character column holds 3 characters for 2 bytes"},
	        {"000000: 41 42", 1, "the character column holds 0 characters for 2 bytes"},
	        {"000000: 41 20 42                                        A ", 1,
	         "the character column holds 2 characters for 3 bytes"},  // short by more than blanks
	        {"000000: 41    43                                        AC", 1, "hex column 3 follows an empty one"},
	        {"000000: 41_42                                           AB", 1,
	         "hex column 1 does not end in a blank"},
	        {"000000:                                                 ", 1, "a dump line without bytes"},
	        {full + "000020: 41                                              A", 2,
	         "offset 000020 out of sequence (expected 000010)"},
	        {"000010: 41                                              A", 1,
	         "offset 000010 out of sequence (a reply starts at 000000)"},
	        {"000000: 41                                              A\n000010: 41                                "
	         "       "
	         "       A",
	         2, "offset 000010 out of sequence (a reply starts at 000000)"},
	};
	for (const Case &c : cases) {
		// A new reader for each case, because line numbers and the place in a reply carry on from
		// one call of Text to the next.
		DumpReader reader;
		EXPECT_FALSE(reader.Text(c.text.data(), c.text.size())) << c.what;
		EXPECT_EQ(reader.Error().line, c.line) << c.what;
		EXPECT_EQ(reader.Error().what, c.what);
	}
}

// A terminal's copy of a row leaves out its trailing blanks: those of the
// character column (bytes 0x20 at the end of a line), and, when every
// character there is a blank, those of the hex columns too.
TEST(DumpReader, LinesCopiedFromATerminalWithoutTheirTrailingBlanks)
{
	// The first row shows 14 characters for 16 bytes, the last two being blanks. The second has
	// its 48 hex columns in full (8 characters and 40 blanks), then 2 characters for 3 bytes. The
	// third ends within its hex columns and shows none, which holds because all 3 bytes are
	// blanks.
	const std::string text = "000000: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 20 20 ABCDEFGHIJKLMN\n"
	                         "000010: 20 21 20" +
	        std::string(40, ' ') + " !\n" + "000000: 20 20 20\n";
	DumpReader reader;
	ASSERT_TRUE(reader.Text(text.data(), text.size())) << reader.Error().what;
	EXPECT_EQ(reader.Replies(),
	          (std::vector<Bytes>{{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', ' ', ' ',
	                               ' ', '!', ' '},
	                              {' ', ' ', ' '}}));
}

TEST(DumpReader, DefiniteLengthBlocks)
{
	struct Case {
		std::string reply;
		bool ok;
		std::string payload;  // or why not
	};
	// In "#210abcdefghij" the digit 2 announces the length field "10", so the payload begins at
	// index 4. A line feed after the payload is left out, and "#10" is a valid block of no bytes.
	// "#3" ends before its three length digits.
	const Case cases[] = {
	        {"#15hello\n", true, "hello"},
	        {"#210abcdefghij", true, "abcdefghij"},
	        {"#9000000003abc\n", true, "abc"},
	        {"#10", true, ""},
	        {"#16hello", false, "the block says 6 bytes; the reply holds 5"},
	        {"#0hello\n", false, "an indefinite-length block (#0): its length is not given"},
	        {"1.0\n", false, "not an IEEE 488.2 definite-length block (# digit length payload)"},
	        {"#3", false, "the block's length field is cut short"},
	        {"#2x1", false, "the block's length field holds a non-digit"},
	};
	for (const Case &c : cases) {
		const Bytes reply(c.reply.begin(), c.reply.end());
		std::size_t begin = 0, size = 0;
		std::string why;
		// EXPECT lets the remaining cases run after a failure.
		EXPECT_EQ(BlockPayload(std::span<const unsigned char>(reply), begin, size, why), c.ok) << c.reply;
		if (c.ok) {
			// The reply was copied character for character, so begin and size cut the same piece
			// from the string.
			EXPECT_EQ(std::string(c.reply, begin, size), c.payload) << c.reply;
		} else {
			EXPECT_EQ(why, c.payload) << c.reply;
		}
	}
}

}  // namespace
