#include "line_input.h"

namespace {

// The line rules over any source of bytes: `next` returns the next byte, or
// EOF when there is none.
template <typename Next> LineStatus ReadLineFrom(Next next, char *buffer, std::size_t size, bool dropCrBeforeLf)
{
	std::size_t stored = 0;
	bool readAny = false;
	bool truncated = false;
	int c;
	while ((c = next()) != EOF) {
		readAny = true;
		if (c == '\n') {
			// Only a CR that was the last byte read can stand directly
			// before the LF; after a cut, the bytes before it were dropped.
			if (dropCrBeforeLf && !truncated && stored > 0 && buffer[stored - 1] == '\r')
				--stored;
			break;
		}
		if (stored + 1 < size)
			buffer[stored++] = static_cast<char>(c);
		else
			truncated = true;
	}
	if (!readAny)
		return LineStatus::EndOfInput;
	buffer[stored] = '\0';
	return LineStatus::Line;
}

}  // namespace

LineStatus ReadLine(std::FILE *in, char *buffer, std::size_t size, bool dropCrBeforeLf)
{
	return ReadLineFrom([in] { return std::getc(in); }, buffer, size, dropCrBeforeLf);
}

LineStatus TakeLine(const char *text, std::size_t length, char *buffer, std::size_t size, bool dropCrBeforeLf)
{
	std::size_t at = 0;
	return ReadLineFrom([&] { return at < length ? static_cast<unsigned char>(text[at++]) : EOF; }, buffer, size,
	                    dropCrBeforeLf);
}
