// SCPI message parsing for the simulated instrument: a message is split into
// program message units at ';', each with its header and its parameters.
//
// Headers follow the IEEE 488.2 / SCPI rules the simulator needs:
//  - mnemonics are matched case-insensitively in their short form (the
//    upper-case part of "SYSTem") or their long form ("SYSTEM");
//  - a node may carry a numeric suffix ("CHAN2");
//  - after ';' a header without a leading ':' continues from the path of the
//    header before it, less its last node ("CHAN1:SCAL 2;SCAL?" asks CHAN1);
//    a leading ':' starts from the root; common commands ("*RST") leave the
//    path alone.
// Nothing here allocates: every view points into the message.
#pragma once

#include <string_view>

namespace scpi {

inline constexpr int kMaxHeaderNodes = 8;
inline constexpr int kNoSuffix = -1;

struct HeaderNode {
	std::string_view mnemonic;  // without its suffix
	int suffix = kNoSuffix;
};

struct Header {
	HeaderNode nodes[kMaxHeaderNodes];
	int count = 0;
	bool common = false;  // "*IDN?"; its single node is the name without '*'
	bool query = false;  // ended with '?'
};

struct Unit {
	Header header;
	std::string_view parameters;  // blanks trimmed; empty when there are none
};

enum class ReadStatus {
	Unit,  // a unit was read
	SyntaxError,  // a unit was malformed; it was skipped
	End,  // the message has no more units
};

class MessageReader {
public:
	explicit MessageReader(std::string_view message) : rest_(message) {}

	ReadStatus Next(Unit &unit);

private:
	std::string_view rest_;
	HeaderNode path_[kMaxHeaderNodes];  // current path for headers after ';'
	int pathCount_ = 0;
};

// Matches a resolved header against a pattern such as "SYSTem:ERRor[:NEXT]",
// "CHANnel#:SCALe" or "*IDN". '#' accepts an optional numeric suffix, which is
// stored in `suffix` (kNoSuffix when absent); [:NODE] is an optional node.
bool MatchHeader(const Header &header, std::string_view pattern, int &suffix);

}  // namespace scpi
