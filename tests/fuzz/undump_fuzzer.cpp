// instrument-undump's reader: any text, and the dump of any block.
//
// Input: any bytes, read twice: as the text of a saved session, and as a
// block whose dump lines (as the console writes them) are read back.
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

	if (size > 0) {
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
