#include "reason_lines.h"

void ReasonLines::Failed(const std::string &reason)
{
	if (reason.empty() || reason == last_)
		return;
	last_ = reason;
	Write(reason);
}

void ReasonLines::Event(const std::string &event)
{
	Write(event);
}

void ReasonLines::Write(const std::string &text)
{
	if (out_ == nullptr)
		return;
	// One write a line, flushed at once: the caller's own message follows.
	const std::string line = "InstrumentUsb: " + text + "\n";
	std::fputs(line.c_str(), out_);
	std::fflush(out_);
}
