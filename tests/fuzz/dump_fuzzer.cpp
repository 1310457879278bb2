// The dump against an independent reference, for any block and length.
//
// Input: four bytes of length (little-endian, any int32 value), then the
// block. A length beyond the block is cut to it, as callers guarantee; the
// block sits in a buffer of exactly its size, so AddressSanitizer sees any
// byte read outside it.
#include "dump.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The "%02X " column of every byte value, made once with printf.
struct HexColumns {
	char text[256][4];
	HexColumns()
	{
		for (int value = 0; value < 256; ++value)
			std::snprintf(text[value], sizeof text[value], "%02X ", value);
	}
};

// Written from the line layout with printf formats, not from dump.cpp.
std::string ReferenceDump(const unsigned char *bytes, std::int32_t length)
{
	static const HexColumns columns;
	std::string out;
	out.reserve(length > 0 ? static_cast<std::size_t>(length) / 16 * 73 + 73 : 0);
	for (std::int64_t offset = 0; offset < length; offset += 16) {
		char field[16];
		std::snprintf(field, sizeof field, "%06X: ", static_cast<unsigned>(offset));
		out += field;
		const std::int64_t count = length - offset < 16 ? length - offset : 16;
		for (int k = 0; k < 16; ++k) {
			if (k < count) {
				out += columns.text[bytes[offset + k]];
			} else {
				out += "   ";
			}
		}
		for (int k = 0; k < count; ++k) {
			const unsigned char byte = bytes[offset + k];
			out += byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
		}
		out += '\n';
	}
	return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 4)
		return 0;
	std::int32_t length = 0;
	std::memcpy(&length, data, 4);
	const std::size_t blockSize = size - 4;
	if (length > 0 && static_cast<std::size_t>(length) > blockSize)
		length = static_cast<std::int32_t>(blockSize);
	auto block = std::make_unique<unsigned char[]>(blockSize);
	if (blockSize > 0)
		std::memcpy(block.get(), data + 4, blockSize);

	// The dump goes to a stream on a buffer kept from input to input: room
	// for the longest block libFuzzer makes, and more.
	static std::vector<char> text(1 << 20);
	std::FILE *out = fmemopen(text.data(), text.size(), "w");
	WriteDump(out, block.get(), length);
	const long written = std::ftell(out);
	std::fclose(out);
	const std::string expected = ReferenceDump(block.get(), length);
	if (written < 0 || static_cast<std::size_t>(written) != expected.size() ||
	    std::memcmp(text.data(), expected.data(), expected.size()) != 0) {
		std::fprintf(stderr, "dump differs from the reference for length %d\n", length);
		std::abort();
	}
	return 0;
}
