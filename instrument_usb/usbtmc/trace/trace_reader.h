// A wire trace read back (tracing_transport.h writes it): the device it
// was taken on and every transfer in order, with all its bytes. What
// instrument-sim --replay serves as an instrument.
#pragma once

#include "usb_transport.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A device string as the trace writes it: in double quotes, with '"', '\'
// and every byte outside printable ASCII as \xHH, so that it reads back
// exactly.
std::string QuotedTraceText(const std::string &text);

struct TracedTransfer {
	enum class Kind { Control, BulkOut, BulkIn, InterruptIn, ClearHalt, Reset };
	Kind kind = Kind::Control;
	std::size_t line = 0;  // in the trace file, from 1
	std::uint64_t timeUs = 0;  // since the device was opened
	// Control: the setup packet (wLength is `asked`).
	std::uint8_t requestType = 0;
	std::uint8_t request = 0;
	std::uint16_t value = 0;
	std::uint16_t index = 0;
	std::uint8_t endpoint = 0;  // bulk and clear-halt
	std::size_t asked = 0;  // the host's buffer, or what it offered (OUT)
	std::size_t transferred = 0;
	UsbStatus status = UsbStatus::Ok;
	std::vector<unsigned char> bytes;  // received (IN), offered (OUT)
};

struct TraceRecording {
	UsbtmcInterface interface;
	std::uint16_t vendor = 0;
	std::uint16_t product = 0;
	std::string manufacturer;
	std::string productName;
	std::string serial;
	std::vector<TracedTransfer> transfers;  // of the first session in the file
};

// Reads the first session of a trace (from its "device opened" line to
// "device closed" or the end); the error, said with the line it is on,
// where the text is no trace or lacks what a replay needs.
struct TraceReadResult {
	std::optional<TraceRecording> recording;
	std::string error;
};
TraceReadResult ReadTrace(const std::string &text);
