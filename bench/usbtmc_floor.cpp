// The floor under the USBTMC library: the bare libusb transfers of one
// query exchange (command, reply request, one read of exactly the whole
// reply in whole packets), repeated and timed, against the simulated
// instrument under umockdev. No header is checked and nothing is recovered:
// no host can do less.
//
//   usbtmc_floor EXCHANGES READ_BYTES QUERY [SETUP COMMAND]
//
// Prints the mean time of one exchange in microseconds. With EXCHANGES
// "one-shot" it does what a one-shot console session does, once, as a
// whole process to be timed from outside: the start-up vendor read of four
// bytes, then one exchange, and it prints nothing.
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t kVendorId = 0x1209, kProductId = 0x0001;
constexpr unsigned char kBulkOut = 0x01, kBulkIn = 0x82;
constexpr std::size_t kHeader = 12, kPacket = 512, kMaxReply = 524288;
constexpr unsigned kTimeoutMs = 5000;

std::vector<unsigned char> Message(unsigned char id, unsigned char tag, const std::string &text, std::uint32_t size)
{
	std::vector<unsigned char> bytes((kHeader + text.size() + 3) / 4 * 4, 0);
	bytes[0] = id;
	bytes[1] = tag;
	bytes[2] = static_cast<unsigned char>(~tag);
	for (std::size_t i = 0; i < 4; ++i)
		bytes[4 + i] = static_cast<unsigned char>(size >> (8 * i));
	bytes[8] = id == 1 ? 1 : 0;  // EOM on a command
	std::memcpy(bytes.data() + kHeader, text.data(), text.size());
	return bytes;
}

unsigned char tag = 0;

bool Send(libusb_device_handle *handle, unsigned char id, const std::string &text, std::uint32_t size)
{
	tag = static_cast<unsigned char>(tag % 255 + 1);
	std::vector<unsigned char> bytes = Message(id, tag, text, size);
	int sent = 0;
	return libusb_bulk_transfer(handle, kBulkOut, bytes.data(), static_cast<int>(bytes.size()), &sent,
	                            kTimeoutMs) == 0;
}

bool Exchange(libusb_device_handle *handle, const std::string &query, std::vector<unsigned char> &in)
{
	int got = 0;
	return Send(handle, 1, query, static_cast<std::uint32_t>(query.size())) &&
	        Send(handle, 2, "", static_cast<std::uint32_t>(kMaxReply)) &&
	        libusb_bulk_transfer(handle, kBulkIn, in.data(), static_cast<int>(in.size()), &got, kTimeoutMs) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: %s EXCHANGES READ_BYTES QUERY [SETUP COMMAND]\n", argv[0]);
		return 2;
	}
	const bool oneShot = std::strcmp(argv[1], "one-shot") == 0;
	const long exchanges = oneShot ? 1 : std::strtol(argv[1], nullptr, 10);
	libusb_context *context = nullptr;
	if (libusb_init(&context) != 0)
		return 1;
	libusb_device_handle *handle = libusb_open_device_with_vid_pid(context, kVendorId, kProductId);
	if (handle == nullptr || libusb_set_auto_detach_kernel_driver(handle, 1) != 0 ||
	    libusb_claim_interface(handle, 0) != 0) {
		std::fprintf(stderr, "cannot open the instrument\n");
		return 1;
	}
	const auto readBytes = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
	std::vector<unsigned char> in((readBytes + kPacket - 1) / kPacket * kPacket);
	if (argc > 4 && !Send(handle, 1, argv[4], static_cast<std::uint32_t>(std::strlen(argv[4]))))
		return 1;
	if (oneShot) {
		constexpr std::uint8_t kVendorIn = 0xC0, kStatusRequest = 9;
		unsigned char status[4];
		const bool ok = libusb_control_transfer(handle, kVendorIn, kStatusRequest, 0, 0, status, sizeof status,
		                                        kTimeoutMs) >= 0 &&
		        Exchange(handle, argv[3], in);
		libusb_close(handle);
		libusb_exit(context);
		return ok ? 0 : 1;
	}
	const auto start = std::chrono::steady_clock::now();
	for (long i = 0; i < exchanges; ++i) {
		if (!Exchange(handle, argv[3], in)) {
			std::fprintf(stderr, "exchange %ld failed\n", i);
			return 1;
		}
	}
	const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
	std::printf("%.1f\n", elapsed.count() / static_cast<double>(exchanges));
	libusb_close(handle);
	libusb_exit(context);
	return 0;
}
