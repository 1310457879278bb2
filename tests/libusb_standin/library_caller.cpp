// A program that uses InstrumentUsb.dll as other callers of a DLL do: it
// counts the devices again while it talks to one. Prints the count before
// and after a query, and the reply's length:
//
//   library-caller FOLDER      (the folder of InstrumentUsb.dll)
//   2 60 2
#include <InstrumentUsb.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One of the library's functions; void (*)() goes between, as the one
// pointer type every function pointer converts through.
template <typename Function> Function Find(HMODULE library, const char *name)
{
	return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: library-caller FOLDER\n");
		return 2;
	}
	const std::string dll = std::string(argv[1]) + "\\InstrumentUsb.dll";
	const HMODULE library = LoadLibraryA(dll.c_str());
	if (library == nullptr) {
		std::fprintf(stderr, "library-caller: cannot load %s\n", dll.c_str());
		return 1;
	}
	// The four functions, as the console declares them.
	const auto count = Find<int (*)()>(library, "GetDeviceNum");
	const auto write = Find<int (*)(int, int, int, int, const unsigned char *)>(library, "WriteUSB");
	const auto read = Find<int (*)(int, int *, unsigned char *)>(library, "ReadUSB");
	if (count == nullptr || write == nullptr || read == nullptr)
		return 1;
	const int before = count();
	static const unsigned char query[] = "*IDN?\n";
	std::vector<unsigned char> reply(INSTRUMENT_USB_MAX_REPLY);
	int length = static_cast<int>(reply.size());
	if (write(0, INSTRUMENT_USB_MSG_COMMAND, 1, sizeof query - 1, query) == 0 ||
	    write(0, INSTRUMENT_USB_MSG_REPLY_REQUEST, 2, 0, nullptr) == 0 || read(0, &length, reply.data()) == 0)
		length = -1;
	std::printf("%d %d %d\n", before, length, count());
	return 0;
}
