// instrument-undump's reader: any text, and the dump of any block.
//
// Input: any bytes, read twice: as the text of a saved session, and as a
// block whose dump lines (as the console writes them) are read back. Its
// ASCII form is read a third way, saved as UTF-16.
//
// Checked: no text makes the reader fail other than by saying which line is
// damaged and why; read a buffer at a time (a small buffer, so that lines
// cross it and outgrow it), the text gives the lines that splitting it
// whole gives; the dump of every block gives the block back exactly. The
// dump target's corpus is replayed through this one too.
#include "dump.h"
#include "dump_reader.h"
#include "input_lines.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The reader takes a line at a time: what a longer input holds, a shorter
// one holds too. Replaying the dump corpus, its large blocks are read whole.
constexpr std::size_t kLongestInput = 8192;

// The lines InputLines gives, a small buffer at a time, each the start it
// keeps and its length.
std::vector<std::string> LinesOf(const std::uint8_t *data, std::size_t size)
{
	std::vector<std::string> all;
	if (size == 0)
		return all;
	std::FILE *in = fmemopen(const_cast<std::uint8_t *>(data), size, "rb");
	InputLines lines(in, InputLines::kKeptOfLongLine);
	const char *text = nullptr;
	std::size_t length = 0;
	while (lines.Next(text, length))
		all.push_back(std::string(text, std::min(length, InputLines::kKeptOfLongLine)) + "/" +
		              std::to_string(length));
	std::fclose(in);
	return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
	size = std::min(size, kLongestInput);
#endif
	DumpReader text;
	if (!text.Text(reinterpret_cast<const char *>(data), size) &&
	    (text.Error().line == 0 || text.Error().what.empty()))
		std::abort();

	// Text that InputLines reads as it stands: neither a byte order mark nor
	// the NUL beside a first character that UTF-16 has. The rest is decoded
	// first: it is read (the sanitizers watch), and its lines are checked
	// below through an ASCII text saved as UTF-16.
	const bool plain = !(size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) &&
	        !(size >= 2 &&
	          ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF) ||
	           (data[0] != 0 && data[0] < 0x80 && data[1] == 0) ||
	           (data[0] == 0 && data[1] != 0 && data[1] < 0x80)));
	if (!plain)
		LinesOf(data, size);
	if (size > 0 && plain) {
		std::FILE *in = fmemopen(const_cast<std::uint8_t *>(data), size, "rb");
		InputLines lines(in, InputLines::kKeptOfLongLine);
		std::size_t at = 0;
		const char *text = nullptr;
		std::size_t length = 0;
		const auto *all = reinterpret_cast<const char *>(data);
		while (lines.Next(text, length)) {
			const void *found = std::memchr(all + at, '\n', size - at);
			const std::size_t end = found != nullptr
			        ? static_cast<std::size_t>(static_cast<const char *>(found) - all)
			        : size;
			const std::size_t whole = end - at - (end > at && all[end - 1] == '\r' ? 1 : 0);
			if (at >= size || length != whole ||
			    std::memcmp(text, all + at, std::min(length, InputLines::kKeptOfLongLine)) != 0)
				std::abort();
			at = end + 1;
		}
		if (at < size || lines.Failed())
			std::abort();
		std::fclose(in);
	}

	// The same ASCII text, as UTF-8 and as UTF-16 in either byte order, with
	// a byte order mark and without: the same lines.
	std::vector<std::uint8_t> ascii(data, data + size);
	for (std::uint8_t &byte : ascii)
		byte = (byte & 0x7F) == 0 ? ' ' : static_cast<std::uint8_t>(byte & 0x7F);
	const std::vector<std::string> expected = LinesOf(ascii.data(), ascii.size());
	for (const bool bigEndian : {false, true}) {
		for (const bool marked : {false, true}) {
			std::vector<std::uint8_t> wide;
			if (marked)
				wide = bigEndian ? std::vector<std::uint8_t>{0xFE, 0xFF}
				                 : std::vector<std::uint8_t>{0xFF, 0xFE};
			for (const std::uint8_t byte : ascii) {
				wide.push_back(bigEndian ? 0 : byte);
				wide.push_back(bigEndian ? byte : 0);
			}
			if (LinesOf(wide.data(), wide.size()) != expected)
				std::abort();
		}
	}

	std::string dumped;
	for (std::size_t at = 0; at < size; at += kDumpBytesPerLine) {
		char line[kDumpLineCapacity];
		const int count = static_cast<int>(std::min<std::size_t>(kDumpBytesPerLine, size - at));
		dumped.append(line, FormatDumpLine(data + at, count, static_cast<std::uint32_t>(at), line));
	}
	DumpReader reader;
	if (!reader.Text(dumped.data(), dumped.size()))
		std::abort();
	const std::vector<unsigned char> block(data, data + size);
	if (size == 0 ? !reader.Replies().empty() : reader.Replies() != std::vector<std::vector<unsigned char>>{block})
		std::abort();
	return 0;
}
