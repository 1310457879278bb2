// A scripted instrument library for tests: every answer comes from a script
// file, and every call is written to a call log, so that a test can check
// what the console asked for byte by byte.
//
//   INSTRUMENT_USB_SCRIPT  path of the script (see script.h); required
//   INSTRUMENT_USB_LOG     path of the call log; none is written if unset
//
// Log lines, one per call, flushed at once:
//   GetDeviceNum() -> 1
//   Vendor_Request_Read(0, 9, 0, 0, 4, data) -> 1
//   WriteUSB(0, 1, 1, 5, [2A 49 44 4E 3F]) -> 1
//   WriteUSB(0, 2, 2, 0, NULL) -> 1
//   ReadUSB(0, *length=0, data) -> 1, stored 6, *length=6
// A null pointer shows as NULL; *length is shown as found on entry and as left.
#include "script.h"

#include <InstrumentUsb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

[[noreturn]] void Fail(const std::string &message)
{
	std::fprintf(stderr, "scripted InstrumentUsb: %s\n", message.c_str());
	std::abort();
}

struct State {
	Script script;
	std::FILE *log = nullptr;
};

State &Loaded()
{
	static State state = [] {
		State loaded;
		const char *scriptPath = std::getenv("INSTRUMENT_USB_SCRIPT");
		if (scriptPath == nullptr)
			Fail("INSTRUMENT_USB_SCRIPT is not set");
		std::ifstream file(scriptPath, std::ios::binary);
		if (!file)
			Fail(std::string("cannot open ") + scriptPath);
		std::ostringstream text;
		text << file.rdbuf();
		std::string error;
		if (!ParseScript(text.str(), loaded.script, error))
			Fail(std::string(scriptPath) + ": " + error);
		if (const char *logPath = std::getenv("INSTRUMENT_USB_LOG")) {
			loaded.log = std::fopen(logPath, "wb");
			if (loaded.log == nullptr)
				Fail(std::string("cannot write ") + logPath);
		}
		return loaded;
	}();
	return state;
}

void Log(const std::string &line)
{
	std::FILE *log = Loaded().log;
	if (log == nullptr)
		return;
	std::fputs(line.c_str(), log);
	std::fputc('\n', log);
	std::fflush(log);
}

std::string Pointer(const void *pointer, const char *name)
{
	return pointer == nullptr ? "NULL" : name;
}

std::string HexBytes(const unsigned char *data, int length)
{
	if (data == nullptr)
		return "NULL";
	std::string text = "[";
	for (int i = 0; i < length; ++i) {
		char hex[4];
		std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", data[i]);
		text += hex;
	}
	return text + "]";
}

}  // namespace

extern "C" {

int GetDeviceNum(void)
{
	const int result = Loaded().script.deviceCount;
	Log("GetDeviceNum() -> " + std::to_string(result));
	return result;
}

int Vendor_Request_Read(int device, int request, int value, int index, int length, unsigned char *data)
{
	const Script &script = Loaded().script;
	if (data != nullptr) {
		const auto count =
		        std::min<std::size_t>(script.vendorBytes.size(), static_cast<std::size_t>(std::max(length, 0)));
		std::copy_n(script.vendorBytes.begin(), count, data);
	}
	Log("Vendor_Request_Read(" + std::to_string(device) + ", " + std::to_string(request) + ", " +
	    std::to_string(value) + ", " + std::to_string(index) + ", " + std::to_string(length) + ", " +
	    Pointer(data, "data") + ") -> " + std::to_string(script.vendorResult));
	return script.vendorResult;
}

int WriteUSB(int device, int messageType, int tag, int length, const unsigned char *data)
{
	std::deque<int> &results = Loaded().script.writeResults;
	int result = 1;
	if (!results.empty()) {
		result = results.front();
		results.pop_front();
	}
	Log("WriteUSB(" + std::to_string(device) + ", " + std::to_string(messageType) + ", " + std::to_string(tag) +
	    ", " + std::to_string(length) + ", " + HexBytes(data, length) + ") -> " + std::to_string(result));
	return result;
}

int ReadUSB(int device, int *length, unsigned char *data)
{
	std::deque<ScriptedRead> &reads = Loaded().script.reads;
	ScriptedRead read;
	read.succeeds = false;
	if (!reads.empty()) {
		read = std::move(reads.front());
		reads.pop_front();
	}
	if (read.waitMs > 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(read.waitMs));
	std::string line = "ReadUSB(" + std::to_string(device) + ", " +
	        (length == nullptr ? "NULL" : "*length=" + std::to_string(*length)) + ", " + Pointer(data, "data") +
	        ") -> ";
	if (!read.succeeds || length == nullptr || data == nullptr) {
		Log(line + "0");
		return 0;
	}
	std::copy(read.bytes.begin(), read.bytes.end(), data);
	*length = read.reportedLength;
	Log(line + "1, stored " + std::to_string(read.bytes.size()) + ", *length=" + std::to_string(*length));
	return 1;
}

}  // extern "C"
