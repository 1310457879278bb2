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

namespace {

// Written from the line layout with printf formats, not from dump.cpp.
std::string ReferenceDump(const unsigned char *bytes, std::int32_t length)
{
	std::string out;
	for (std::int64_t offset = 0; offset < length; offset += 16) {
		char field[16];
		std::snprintf(field, sizeof field, "%06X: ", static_cast<unsigned>(offset));
		out += field;
		const std::int64_t count = length - offset < 16 ? length - offset : 16;
		for (int k = 0; k < 16; ++k) {
			if (k < count) {
				std::snprintf(field, sizeof field, "%02X ", bytes[offset + k]);
				out += field;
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

	char *text = nullptr;
	std::size_t textSize = 0;
	std::FILE *out = open_memstream(&text, &textSize);
	WriteDump(out, block.get(), length);
	std::fclose(out);
	const std::string expected = ReferenceDump(block.get(), length);
	if (std::string(text, textSize) != expected) {
		std::fprintf(stderr, "dump differs from the reference for length %d\n", length);
		std::abort();
	}
	std::free(text);
	return 0;
}
