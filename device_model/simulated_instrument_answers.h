// The simulated SCPI instrument, as the device model sees it: what the test
// devices (under umockdev, and the Windows libusb stand-in) answer with.
#pragma once

#include "simulated_instrument.h"
#include "usbtmc_device_model.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

class SimulatedInstrumentAnswers : public ModelInstrument {
public:
	// The instrument identifies itself with the device's serial number.
	explicit SimulatedInstrumentAnswers(const std::string &serial)
	        : instrument_(std::make_unique<SimulatedInstrument>(serial))
	{
	}
	void Execute(const std::string &message) override { instrument_->Execute(message); }
	std::optional<std::string> TakeReply() override
	{
		std::size_t size = 0;
		std::string reply(SimulatedInstrument::kReplyCapacity, '\0');
		if (!instrument_->RequestReply() ||
		    !instrument_->TakeReply(reinterpret_cast<unsigned char *>(reply.data()), size))
			return std::nullopt;
		reply.resize(size);
		return reply;
	}
	void ReplyInterrupted() override { instrument_->ReplyInterrupted(); }
	bool TakeServiceRequest() override { return instrument_->TakeServiceRequest(); }
	std::array<unsigned char, 4> Status() override
	{
		unsigned char status[SimulatedInstrument::kStatusBytes];
		instrument_->ReadStatus(status);
		return {status[0], status[1], status[2], status[3]};
	}

private:
	std::unique_ptr<SimulatedInstrument> instrument_;
};
