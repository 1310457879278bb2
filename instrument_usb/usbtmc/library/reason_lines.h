// The library's word on why a call failed: one line on standard error,
//
//   InstrumentUsb: timeout: no reply within 5000 ms, and nothing at all heard from the instrument
//
// written before the caller prints its own "failed", when a reason first
// appears and whenever it changes, never once a line. An answered query, or
// the instrument back after it was away, ends the spell: the next failure is
// named again. Resets are events, each named as it happens. A caller that
// compares standard error turns the lines off (INSTRUMENT_USB_REASONS=off).
#pragma once

#include <cstdio>
#include <string>

class ReasonLines {
public:
	// `out` null: no lines at all.
	explicit ReasonLines(std::FILE *out) : out_(out) {}

	// A call failed for this reason (nothing to say when empty).
	void Failed(const std::string &reason);
	// Something happened that the user should know of, each time it does.
	void Event(const std::string &event);
	// The instrument answered: whatever failed before is over.
	void InStep() { last_.clear(); }

private:
	void Write(const std::string &text);

	std::FILE *out_;
	std::string last_;
};
