// The device model keeps the class rules the tests rely on: a reply request
// gets at most what it asks for, and a new command drops an unread reply.
#include "usbtmc_device_model.h"

#include "usbtmc_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class OneReply : public ModelInstrument {
public:
	std::string last;
	int interrupted = 0;
	void Execute(const std::string &message) override { last = message; }
	std::optional<std::string> TakeReply() override { return "0123456789\n"; }
	void ReplyInterrupted() override { ++interrupted; }
	std::array<unsigned char, 4> Status() override { return {}; }
};

std::vector<unsigned char> Message(usbtmc::MsgId id, std::uint8_t tag, const std::string &payload, std::uint32_t size)
{
	usbtmc::Header header;
	header.msgId = id;
	header.tag = tag;
	header.transferSize = size;
	header.attributes = usbtmc::kAttributeEom;
	unsigned char encoded[usbtmc::kHeaderSize];
	usbtmc::EncodeHeader(header, encoded);
	std::vector<unsigned char> bytes(usbtmc::PaddedSize(usbtmc::kHeaderSize + payload.size()), 0);
	std::copy(encoded, encoded + usbtmc::kHeaderSize, bytes.begin());
	std::copy(payload.begin(), payload.end(), bytes.begin() + usbtmc::kHeaderSize);
	return bytes;
}

// The payload of the one transfer waiting on Bulk-IN.
std::string ReadTransfer(UsbtmcDeviceModel &model)
{
	unsigned char buffer[512];
	const UsbtmcDeviceModel::Transfer transfer = model.BulkIn(buffer, sizeof buffer);
	EXPECT_EQ(transfer.outcome, UsbtmcDeviceModel::Outcome::Ok);
	const usbtmc::Header header = usbtmc::DecodeHeader(buffer);
	return std::string(reinterpret_cast<const char *>(buffer) + usbtmc::kHeaderSize, header.transferSize);
}

TEST(UsbtmcDeviceModel, NewCommandDropsTheRestOfAReplyAndReportsIt)
{
	OneReply instrument;
	UsbtmcDeviceModel model(instrument, Personality::Textbook, 512);
	auto send = [&](const std::vector<unsigned char> &bytes) { return model.BulkOut(bytes.data(), bytes.size()); };

	ASSERT_EQ(send(Message(usbtmc::kDevDepMsgOut, 1, "Q?", 2)), UsbtmcDeviceModel::Outcome::Ok);
	ASSERT_EQ(send(Message(usbtmc::kRequestDevDepMsgIn, 2, "", 4)), UsbtmcDeviceModel::Outcome::Ok);
	EXPECT_EQ(ReadTransfer(model), "0123");  // no more than asked for
	EXPECT_EQ(instrument.interrupted, 0);

	ASSERT_EQ(send(Message(usbtmc::kDevDepMsgOut, 3, "NEXT", 4)), UsbtmcDeviceModel::Outcome::Ok);
	EXPECT_EQ(instrument.last, "NEXT");
	EXPECT_EQ(instrument.interrupted, 1);  // the instrument queues -410
	// The next request starts a new reply, not the rest of the old one.
	ASSERT_EQ(send(Message(usbtmc::kRequestDevDepMsgIn, 4, "", 100)), UsbtmcDeviceModel::Outcome::Ok);
	EXPECT_EQ(ReadTransfer(model), "0123456789\n");
}

}  // namespace
