/*
 * Tests the message reader and the header matcher through small tables. Units reads a whole
 * message and renders each unit as one string, so splitting, path resolution, suffixes and
 * parameters are compared at once. HeaderOf takes the first unit's header from a text and hands it
 * to MatchHeader, so the matching cases also depend on the reader.
 */
#include "scpi_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A unit rendered as "NODE,NODE2?|parameters", "*NAME" for a common one, or
// "syntax error".
std::vector<std::string> Units(std::string_view message)
{
	std::vector<std::string> units;
	scpi::MessageReader reader(message);
	// The same object is filled again on each call, so anything left over from an earlier unit
	// would show in the rendered text.
	scpi::Unit unit;
	for (;;) {
		const scpi::ReadStatus status = reader.Next(unit);
		if (status == scpi::ReadStatus::End)
			return units;
		if (status == scpi::ReadStatus::SyntaxError) {
			// Reading goes on after a malformed unit, so the expected lists also show that the
			// units behind it are still reached.
			units.emplace_back("syntax error");
			continue;
		}
		std::string text = unit.header.common ? "*" : "";
		for (int i = 0; i < unit.header.count; ++i) {
			if (i > 0)
				text += ',';
			text += unit.header.nodes[i].mnemonic;
			if (unit.header.nodes[i].suffix != scpi::kNoSuffix)
				text += std::to_string(unit.header.nodes[i].suffix);
		}
		if (unit.header.query)
			text += '?';
		if (!unit.parameters.empty())
			text += "|" + std::string(unit.parameters);
		units.push_back(text);
	}
}

using Strings = std::vector<std::string>;

// The five malformed units in the last row are a common name that starts with a digit, an empty
// node between two colons, a node that starts with a digit, a colon alone, and a character that no
// mnemonic may hold.
TEST(MessageReader, SplitsUnitsAndResolvesPaths)
{
	struct {
		const char *message;
		Strings expected;
	} cases[] = {
	        {"*IDN?", {"*IDN?"}},
	        {"  *idn?\n", {"*idn?"}},
	        {"", {}},
	        {";;\n", {}},
	        {":CHAN2:SCAL 0.5", {"CHAN2,SCAL|0.5"}},
	        {":chan2:scal\t0.5 ;scal?", {"chan2,scal|0.5", "chan2,scal?"}},
	        // A leading colon goes back to the root; a common command keeps the path.
	        {":TIM:SCAL 1e-3;*OPC;SCAL?;:WAV:POIN?", {"TIM,SCAL|1e-3", "*OPC", "TIM,SCAL?", "WAV,POIN?"}},
	        {"SYST:ERR?;ERR?", {"SYST,ERR?", "SYST,ERR?"}},
	        // ';' inside a quoted string does not split.
	        {":DISP:TEXT \"a;b\";*CLS", {"DISP,TEXT|\"a;b\"", "*CLS"}},
	        {"hello world", {"hello|world"}},
	        {"*12;:A::B;1X;:;A-B",
	         {"syntax error", "syntax error", "syntax error", "syntax error", "syntax error"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(Units(c.message), c.expected) << c.message;
}

// The header's mnemonics point into `text`, not into the reader, so they stay valid after the
// return as long as the caller's string does. The callers here pass string literals.
scpi::Header HeaderOf(std::string_view text)
{
	scpi::MessageReader reader(text);
	scpi::Unit unit;
	EXPECT_EQ(reader.Next(unit), scpi::ReadStatus::Unit) << text;
	return unit.header;
}

TEST(MatchHeader, LongShortFormsSuffixesAndOptionalNodes)
{
	struct {
		const char *header;
		const char *pattern;
		bool matches;
		int suffix;
	} cases[] = {
	        {":SYSTem:ERRor?", "SYSTem:ERRor[:NEXT]", true, scpi::kNoSuffix},
	        {"syst:err:next?", "SYSTem:ERRor[:NEXT]", true, scpi::kNoSuffix},
	        {"SYSTEM:ERROR?", "SYSTem:ERRor[:NEXT]", true, scpi::kNoSuffix},
	        {"SYS:ERR?", "SYSTem:ERRor[:NEXT]", false, scpi::kNoSuffix},  // neither form
	        {"SYSTE:ERR?", "SYSTem:ERRor[:NEXT]", false, scpi::kNoSuffix},
	        {"SYST2:ERR?", "SYSTem:ERRor[:NEXT]", false, scpi::kNoSuffix},  // no suffix allowed
	        {"SYST:ERR:NEXT:MORE?", "SYSTem:ERRor[:NEXT]", false, scpi::kNoSuffix},
	        {"CHAN3:SCAL", "CHANnel#:SCALe", true, 3},
	        {"channel:scale", "CHANnel#:SCALe", true, scpi::kNoSuffix},
	        {"*idn?", "*IDN", true, scpi::kNoSuffix},
	        {"*IDN?", "IDN", false, scpi::kNoSuffix},
	        {"IDN?", "*IDN", false, scpi::kNoSuffix},
	};
	for (const auto &c : cases) {
		// Starts at 0, which differs from kNoSuffix, so a match without a suffix passes only if
		// MatchHeader wrote the value.
		int suffix = 0;
		EXPECT_EQ(scpi::MatchHeader(HeaderOf(c.header), c.pattern, suffix), c.matches) << c.header;
		// The suffix is compared only for rows that are expected to match.
		if (c.matches) {
			EXPECT_EQ(suffix, c.suffix) << c.header;
		}
	}
}

}  // namespace
