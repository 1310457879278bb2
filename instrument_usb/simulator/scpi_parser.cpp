/*
 * Cuts an instrument message into units and compares their headers with command patterns.
 * MessageReader::Next takes the text up to an unquoted ';', parts header from parameters at the
 * first blank, and lets ParseHeader put the remembered path in front of a relative header. After a
 * unit that is not a common command it keeps every node but the last as the path for the next one.
 * MatchHeader splits a pattern into nodes and walks both lists recursively, so that an optional
 * node can be tried absent and present. The results are views into the message, which has to
 * outlive them.
 */
#include "scpi_parser.h"

namespace scpi {

namespace {

constexpr char kUnitSeparator = ';';
constexpr char kNodeSeparator = ':';
constexpr char kCommonPrefix = '*';
constexpr char kQueryMark = '?';
constexpr int kMaxPatternNodes = kMaxHeaderNodes;

// IEEE 488.2 white space: every byte up to the blank, the line feed that
// ends a message included.
bool IsBlank(char c)
{
	// Without the cast, bytes from 0x80 up would be negative where char is signed and would count
	// as blanks.
	return static_cast<unsigned char>(c) <= 0x20;
}

bool IsLetter(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(char c)
{
	return c >= '0' && c <= '9';
}

char Upper(char c)
{
	return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string_view Trim(std::string_view text)
{
	while (!text.empty() && IsBlank(text.front()))
		text.remove_prefix(1);
	while (!text.empty() && IsBlank(text.back()))
		text.remove_suffix(1);
	return text;
}

// The unit up to the next ';' outside a quoted string.
std::string_view TakeUnit(std::string_view &rest)
{
	// The character that opened the current string, or 0 outside one. The other kind of quote is
	// plain text inside it, and a doubled quote closes and reopens the string, which leaves the
	// split unchanged.
	char quote = 0;
	std::size_t i = 0;
	for (; i < rest.size(); ++i) {
		const char c = rest[i];
		if (quote != 0) {
			if (c == quote)
				quote = 0;
		} else if (c == '"' || c == '\'') {
			quote = c;
		} else if (c == kUnitSeparator) {
			break;
		}
	}
	// A string that is not closed runs to the end of the message, so any ';' after its opening
	// quote belongs to this unit.
	const std::string_view unit = rest.substr(0, i);
	// Steps over the ';' if one was found; otherwise i equals the size and the rest becomes empty.
	rest.remove_prefix(i < rest.size() ? i + 1 : i);
	return unit;
}

// "CHAN12" -> mnemonic "CHAN", suffix 12. A mnemonic is a letter followed by
// letters, digits or '_'; trailing digits are the suffix.
bool ParseNode(std::string_view token, HeaderNode &node)
{
	if (token.empty() || !IsLetter(token.front()))
		return false;
	for (char c : token)
		if (!IsLetter(c) && !IsDigit(c) && c != '_')
			return false;
	// Only digits at the very end form the suffix: "A1B2" gives mnemonic "A1B" and suffix 2. The
	// first character is a letter, so the mnemonic cannot come out empty.
	std::size_t end = token.size();
	while (end > 0 && IsDigit(token[end - 1]))
		--end;
	node.mnemonic = token.substr(0, end);
	node.suffix = kNoSuffix;
	if (end < token.size()) {
		const std::string_view digits = token.substr(end);
		// Six digits keep the value at 999999 or less, which fits an int. Leading zeros count
		// towards the six.
		if (digits.size() > 6)
			return false;
		int value = 0;
		for (char c : digits)
			value = value * 10 + (c - '0');
		node.suffix = value;
	}
	return true;
}

bool ParseHeader(std::string_view text, const HeaderNode *path, int pathCount, Header &header)
{
	header = Header{};
	if (!text.empty() && text.back() == kQueryMark) {
		header.query = true;
		text.remove_suffix(1);
	}
	if (!text.empty() && text.front() == kCommonPrefix) {
		header.common = true;
		header.count = 1;
		text.remove_prefix(1);
		// The name of a common command stands alone: "*RST1" fails for its suffix and "*12" for
		// its first character. The path is not consulted.
		return ParseNode(text, header.nodes[0]) && header.nodes[0].suffix == kNoSuffix;
	}
	if (!text.empty() && text.front() == kNodeSeparator) {
		text.remove_prefix(1);
	} else {
		// Next stores at most kMaxHeaderNodes - 1 path nodes, so there is room here for the whole
		// path and at least one more node.
		for (int i = 0; i < pathCount; ++i)
			header.nodes[header.count++] = path[i];
	}
	for (;;) {
		const std::size_t colon = text.find(kNodeSeparator);
		// The count is tested before it is used as an index, so a ninth node, inherited ones
		// included, is a syntax error. An empty token, as in "A::B" or a lone ":", is refused by
		// ParseNode.
		if (header.count == kMaxHeaderNodes || !ParseNode(text.substr(0, colon), header.nodes[header.count]))
			return false;
		++header.count;
		if (colon == std::string_view::npos)
			return true;
		text.remove_prefix(colon + 1);
	}
}

// The short form ends before the pattern's first lower-case letter. For "SYSTem" that is four
// characters, so tokens of length 4 or 6 can match while "SYS" and "SYSTE" cannot. A pattern with
// no lower-case letters has just one form.
bool MatchMnemonic(std::string_view pattern, std::string_view token)
{
	std::size_t shortLength = 0;
	while (shortLength < pattern.size() && !(pattern[shortLength] >= 'a' && pattern[shortLength] <= 'z'))
		++shortLength;
	if (token.size() != shortLength && token.size() != pattern.size())
		return false;
	for (std::size_t i = 0; i < token.size(); ++i)
		if (Upper(token[i]) != Upper(pattern[i]))
			return false;
	return true;
}

struct PatternNode {
	std::string_view mnemonic;
	bool optional = false;
	bool takesSuffix = false;
};

// Breaks "SYSTem:ERRor[:NEXT]" into SYSTem, ERRor and an optional NEXT. The bracket is taken off
// before the colon because that is their order in the pattern.
int SplitPattern(std::string_view pattern, PatternNode (&nodes)[kMaxPatternNodes])
{
	int count = 0;
	while (!pattern.empty() && count < kMaxPatternNodes) {
		PatternNode node;
		if (pattern.front() == '[') {
			node.optional = true;
			pattern.remove_prefix(1);
		}
		if (!pattern.empty() && pattern.front() == kNodeSeparator)
			pattern.remove_prefix(1);
		std::size_t end = 0;
		while (end < pattern.size() && pattern[end] != kNodeSeparator && pattern[end] != '[' &&
		       pattern[end] != ']')
			++end;
		node.mnemonic = pattern.substr(0, end);
		pattern.remove_prefix(end);
		if (!pattern.empty() && pattern.front() == ']')
			pattern.remove_prefix(1);
		if (!node.mnemonic.empty() && node.mnemonic.back() == '#') {
			node.takesSuffix = true;
			node.mnemonic.remove_suffix(1);
		}
		nodes[count++] = node;
	}
	return count;
}

// Succeeds only when both lists are used up together. The suffix is written while a successful
// match unwinds, so a failed attempt leaves it alone, and with several '#' nodes the leftmost
// would have the last word.
bool MatchNodes(const PatternNode *pattern, int patternCount, const HeaderNode *nodes, int nodeCount, int &suffix)
{
	if (patternCount == 0)
		return nodeCount == 0;
	// Tries the match without the optional node first. For "SYST:ERR" no header node is left when
	// NEXT is reached, and leaving it out completes the match.
	if (pattern->optional && MatchNodes(pattern + 1, patternCount - 1, nodes, nodeCount, suffix))
		return true;
	if (nodeCount == 0 || !MatchMnemonic(pattern->mnemonic, nodes->mnemonic))
		return false;
	if (nodes->suffix != kNoSuffix && !pattern->takesSuffix)
		return false;
	if (!MatchNodes(pattern + 1, patternCount - 1, nodes + 1, nodeCount - 1, suffix))
		return false;
	if (pattern->takesSuffix)
		suffix = nodes->suffix;
	return true;
}

}  // namespace

ReadStatus MessageReader::Next(Unit &unit)
{
	for (;;) {
		// Trailing blanks, the final line feed among them, end the message instead of producing
		// one more unit.
		if (Trim(rest_).empty())
			return ReadStatus::End;
		const std::string_view text = Trim(TakeUnit(rest_));
		if (text.empty())
			continue;  // ";;" or a trailing ';'
		std::size_t headerEnd = 0;
		while (headerEnd < text.size() && !IsBlank(text[headerEnd]))
			++headerEnd;
		// The unit has already been taken from rest_ and the path is not yet changed, so after an
		// error the next call goes on with the following unit under the old path.
		if (!ParseHeader(text.substr(0, headerEnd), path_, pathCount_, unit.header))
			return ReadStatus::SyntaxError;
		unit.parameters = Trim(text.substr(headerEnd));
		if (!unit.header.common) {
			// "CHAN2:SCAL 0.5" leaves CHAN2 as the path, so a following "SCAL?" becomes
			// CHAN2:SCAL. A header of one node leaves an empty path.
			pathCount_ = unit.header.count - 1;
			for (int i = 0; i < pathCount_; ++i)
				path_[i] = unit.header.nodes[i];
		}
		return ReadStatus::Unit;
	}
}

bool MatchHeader(const Header &header, std::string_view pattern, int &suffix)
{
	// Set before any early return, so a header that does not match also reports no suffix.
	suffix = kNoSuffix;
	// The star has to agree on both sides, because once it is removed "*IDN" and "IDN" would be
	// the same node.
	const bool commonPattern = !pattern.empty() && pattern.front() == kCommonPrefix;
	if (commonPattern != header.common)
		return false;
	// "*IDN" and ":SYSTem:..." both lose their first character.
	if (commonPattern || (!pattern.empty() && pattern.front() == kNodeSeparator))
		pattern.remove_prefix(1);
	PatternNode nodes[kMaxPatternNodes];
	const int count = SplitPattern(pattern, nodes);
	return MatchNodes(nodes, count, header.nodes, header.count, suffix);
}

}  // namespace scpi
