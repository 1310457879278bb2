#include "line_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Every line ReadLine yields from `input`, until it reports the end.
std::vector<std::string> ReadAll(const std::string &input, bool dropCrBeforeLf = true)
{
	// A binary temporary file: the stream itself changes no byte.
	std::FILE *in = std::tmpfile();
	EXPECT_NE(in, nullptr);
	std::fwrite(input.data(), 1, input.size(), in);
	std::rewind(in);
	std::vector<std::string> lines;
	char buffer[kLineBufferSize];
	while (ReadLine(in, buffer, sizeof buffer, dropCrBeforeLf) == LineStatus::Line)
		lines.emplace_back(buffer);  // up to the first NUL, as every later step sees it
	std::fclose(in);
	return lines;
}

using Lines = std::vector<std::string>;

struct Case {
	const char *what;
	std::string input;
	Lines expected;
};

const std::string k999(999, 'a');

const Case kCases[] = {
        {"no input at all", "", {}},
        {"lines and an empty line", "A\n\nB\n", {"A", "", "B"}},
        {"last line without a line feed", "A\nB", {"A", "B"}},
        {"blanks and tabs kept at both ends", " \tA \n", {" \tA "}},
        {"CR LF is a line end", "exit\r\n", {"exit"}},
        {"only the CR directly before LF goes", "A\r\r\n", {"A\r"}},
        {"CR inside a line stays", "A\rB\n", {"A\rB"}},
        {"CR at the end of input stays", "A\r", {"A\r"}},
        {"a line of a CR only is empty", "\r\n", {""}},
        {"NUL cuts the line short", std::string("AB\0CD?\n", 7), {"AB"}},
        {"999 characters kept whole", k999 + "\n" + "B\n", {k999, "B"}},
        {"999 characters and CR LF", k999 + "\r\n" + "B\n", {k999, "B"}},
        {"998 characters and CR LF", k999.substr(1) + "\r\n", {k999.substr(1)}},
        {"1000th character and the rest dropped", k999 + "XYZ\n" + "B\n", {k999, "B"}},
        {"a cut CR LF line keeps its 999th character",
         std::string(998, 'a') + "\r" + "Z\r\n",
         {std::string(998, 'a') + "\r"}},
        {"a long last line without a line feed", k999 + "XYZ", {k999}},
};

TEST(ReadLine, SplitsInputIntoLines)
{
	for (const Case &c : kCases)
		EXPECT_EQ(ReadAll(c.input), c.expected) << c.what;
}

TEST(ReadLine, LeavesCrToAStreamThatDropsItItself)
{
	// In Windows text mode the stream has already removed the CR of a CR LF;
	// a CR still there was typed and must reach the instrument.
	EXPECT_EQ(ReadAll(":Z\r\n", false), Lines{":Z\r"});
}

}  // namespace
