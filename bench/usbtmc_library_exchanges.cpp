// The USBTMC instrument library on its own: query exchanges through the
// four functions, as the console makes them, but nothing dumped. Run under
// the device harness against the simulated instrument.
//
//   usbtmc_library_exchanges EXCHANGES QUERY [SETUP COMMAND]
//
// A setup command that is a query has its reply read before the timing.
//
// Prints the mean time of one exchange in microseconds.
#include <InstrumentUsb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

int tag = 1;

bool Write(int type, const char *text)
{
	const int length = text == nullptr ? 0 : static_cast<int>(std::strlen(text));
	return WriteUSB(0, type, tag++, length, reinterpret_cast<const unsigned char *>(text)) != 0;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		std::fprintf(stderr, "usage: %s EXCHANGES QUERY [SETUP COMMAND]\n", argv[0]);
		return 2;
	}
	const long exchanges = std::strtol(argv[1], nullptr, 10);
	auto reply = std::make_unique<unsigned char[]>(INSTRUMENT_USB_MAX_REPLY);
	int length = 0;
	if (GetDeviceNum() == 0 || (argc > 3 && !Write(INSTRUMENT_USB_MSG_COMMAND, argv[3])))
		return 1;
	// A setup query's reply is read, untimed.
	if (argc > 3 && std::strchr(argv[3], '?') != nullptr &&
	    (!Write(INSTRUMENT_USB_MSG_REPLY_REQUEST, nullptr) || ReadUSB(0, &length, reply.get()) == 0))
		return 1;
	const auto start = std::chrono::steady_clock::now();
	for (long i = 0; i < exchanges; ++i) {
		if (!Write(INSTRUMENT_USB_MSG_COMMAND, argv[2]) || !Write(INSTRUMENT_USB_MSG_REPLY_REQUEST, nullptr) ||
		    ReadUSB(0, &length, reply.get()) == 0) {
			std::fprintf(stderr, "exchange %ld failed\n", i);
			return 1;
		}
	}
	const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
	std::printf("%.1f\n", elapsed.count() / static_cast<double>(exchanges));
	return 0;
}
