#include "line_input.h"

LineStatus ReadLine(std::FILE *in, char *buffer, std::size_t size, bool dropCrBeforeLf)
{
	std::size_t stored = 0;
	bool readAny = false;
	bool truncated = false;
	int c;
	while ((c = std::getc(in)) != EOF) {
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
