// A recorded instrument played back: the device a wire trace was taken on
// (trace_reader.h), answering each transfer of a program with the one the
// recording has at that point, bytes, stalls, ZLPs and timeouts as they
// came. The program must do what the recorded one did, in order; its bTags
// may differ (they start where the clock says), and the answers carry its
// own. Where it departs from the recording, the device stalls from then on,
// and says where once (on standard error, and in the log).
//
// Reads wait their turn: a read the recording completes only after another
// transfer stays pending until that transfer has come. A transfer the
// recording shows timed out stays pending until the program gives up on it.
#pragma once

#include "simulated_usb_device.h"
#include "trace_reader.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class ReplayedDevice final : public SimulatedUsbDevice {
public:
	explicit ReplayedDevice(const TraceRecording &recording);

	std::vector<unsigned char> Descriptors() const override;
	std::string Manufacturer() const override { return recording_.manufacturer; }
	std::string Product() const override { return recording_.productName; }
	std::string Serial() const override { return recording_.serial; }
	bool HighSpeed() const override { return recording_.interface.highSpeed; }
	std::uint8_t InterfaceNumber() const override { return recording_.interface.number; }
	std::uint8_t BulkInAddress() const override { return recording_.interface.bulkIn; }
	std::uint8_t BulkOutAddress() const override { return recording_.interface.bulkOut; }
	std::uint8_t InterruptInAddress() const override { return recording_.interface.interruptIn; }

	Outcome BulkOut(const unsigned char *data, std::size_t length) override;
	Transfer BulkIn(unsigned char *data, std::size_t capacity) override;
	Transfer InterruptIn(unsigned char *data, std::size_t capacity) override;
	Transfer Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                 unsigned char *data, std::uint16_t length) override;
	void SetConfiguration(int) override {}
	void SetInterface(int, int) override {}
	void ClearHalt(std::uint8_t endpoint) override;
	void Reset() override;
	void TransferGivenUp(std::uint8_t endpoint) override;

	// Where the program departed from the recording, said for a person;
	// empty while it is in step.
	const std::string &Departure() const { return departure_; }

private:
	const TracedTransfer *Current() const;
	void Depart(const std::string &what);
	Transfer Read(TracedTransfer::Kind kind, unsigned char *data, std::size_t capacity);
	Transfer Answer(const TracedTransfer &recorded, unsigned char *data, std::size_t capacity);
	std::uint8_t LiveTag(std::uint8_t recorded) const;
	bool SameTag(std::uint8_t recorded, std::uint8_t live);

	const TraceRecording &recording_;
	std::size_t next_ = 0;  // the recorded transfer to come
	std::size_t deliveredOfNext_ = 0;  // bytes of it a timed-out read already took
	bool awaitingGiveUp_ = false;  // the current transfer timed out: it ends when the program gives up
	std::map<std::uint8_t, std::uint8_t> tags_;  // recorded bTag: the program's
	std::string departure_;
};
