#include "utf8_characters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The characters a person sees, stepped through both ways: where each
// begins, as NextCharacter finds them from the start and PreviousCharacter
// from the end.
TEST(Utf8Characters, SteppedThroughAsAPersonSeesThem)
{
	struct Case {
		const char *what;
		std::string line;
		std::vector<std::size_t> starts;
	};
	const Case cases[] = {
	        {"ASCII", "ab", {0, 1}},
	        {"a letter with a combining mark", "ae\xCC\x81z", {0, 1, 4}},
	        {"an emoji sequence joined by ZWJ", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBBz", {0, 11}},
	        {"a flag: two regional indicators", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7!", {0, 8}},
	        {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC", {0, 3}},
	        {"a stray continuation byte, then a mark on nothing", "a\x81\xCC\x81", {0, 1, 2}},
	        {"a truncated sequence is its bytes", "\xE6\x97", {0, 1}},
	        {"a control character breaks a cluster", "e\x01\xCC\x81", {0, 1, 2}},
	};
	for (const Case &c : cases) {
		std::vector<std::size_t> forward;
		for (std::size_t at = 0; at < c.line.size(); at = NextCharacter(c.line, at))
			forward.push_back(at);
		EXPECT_EQ(forward, c.starts) << c.what;
		std::vector<std::size_t> backward;
		for (std::size_t at = c.line.size(); at > 0;)
			backward.insert(backward.begin(), at = PreviousCharacter(c.line, at));
		EXPECT_EQ(backward, c.starts) << c.what;
	}
}

TEST(Utf8Characters, SequenceLengthsAndUnits)
{
	const std::string line = "A\xC3\xA9\xC0\xAF\xF4\x90\x80\x80";  // A, e-acute, an overlong, out of range
	EXPECT_EQ(CharacterLength(line, 0), 1U);
	EXPECT_EQ(CharacterLength(line, 1), 2U);
	EXPECT_EQ(CharacterLength(line, 3), 1U);  // C0: only ever overlong
	EXPECT_EQ(CharacterLength(line, 5), 4U);  // F4 90: beyond U+10FFFF, but shaped as a sequence
	const Unit eAcute = UnitAt(line, 1, line.size());
	EXPECT_EQ(eAcute.length, 2U);
	EXPECT_EQ(eAcute.codePoint, 0xE9);
	EXPECT_EQ(UnitAt(line, 1, 2).codePoint, -1);  // cut short by `to`: a byte
	EXPECT_TRUE(IsControl(0x7F));
	EXPECT_TRUE(IsControl(0x85));
	EXPECT_FALSE(IsControl('A'));
}

}  // namespace
