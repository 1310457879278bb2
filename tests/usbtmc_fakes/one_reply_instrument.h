// An instrument for the protocol tests and fuzz targets: each command may
// leave one reply (Answer), which the next request takes; a new command
// replaces one not taken.
#pragma once

#include "usbtmc_device_model.h"

#include <array>
#include <optional>
#include <string>

class OneReplyInstrument : public ModelInstrument {
public:
	void Execute(const std::string &message) override { pending_ = Answer(message); }
	std::optional<std::string> TakeReply() override
	{
		std::optional<std::string> reply = std::move(pending_);
		pending_.reset();
		return reply;
	}
	std::array<unsigned char, 4> Status() override { return {1, 2, 3, 4}; }

protected:
	// The reply a command leaves, if any.
	virtual std::optional<std::string> Answer(const std::string &message) = 0;

private:
	std::optional<std::string> pending_;
};
