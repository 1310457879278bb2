// The script a test hands to the scripted instrument library: what each call
// answers. One directive a line; '#' starts a comment.
//
//   devices N                   GetDeviceNum returns N (default 1)
//   vendor RESULT [XX ...]      Vendor_Request_Read stores these bytes (at
//                               most `length` of them) and returns RESULT
//                               (default: stores nothing, returns 1)
//   write RESULT                the next WriteUSB returns RESULT (a queue;
//                               once it is empty, WriteUSB returns 1)
//   read [XX ...]               the next ReadUSB stores these bytes, sets
//                               *length to their number and returns 1
//   read-fail                   the next ReadUSB touches nothing, returns 0
//   read-pattern N [REPORTED]   the next ReadUSB stores N bytes (at most 524288) 00 01 .. FF
//                               00 01 .., sets *length to REPORTED (default
//                               N) and returns 1
//   wait MS                     the read directive after it answers only
//                               after MS milliseconds: a slow instrument
//
// Reads past the end of the read queue fail as read-fail does.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct ScriptedRead {
	bool succeeds = true;
	int waitMs = 0;  // before it answers
	std::vector<unsigned char> bytes;
	std::int32_t reportedLength = 0;
};

struct Script {
	int deviceCount = 1;
	int vendorResult = 1;
	std::vector<unsigned char> vendorBytes;
	std::deque<int> writeResults;
	std::deque<ScriptedRead> reads;
	int nextReadWaitMs = 0;  // for the next read directive
};

// Parses a script; on a malformed line stores a description in `error` and
// returns false.
bool ParseScript(const std::string &text, Script &script, std::string &error);
