// The wire trace: a transport that passes every transfer on to the real
// one and appends a line about it to a file (INSTRUMENT_USB_TRACE). What a
// user attaches when an instrument misbehaves. One line an event:
//
//   t=1234 OUT ep=0x01 len=20/20 done msg=DEV_DEP_MSG_OUT tag=1 size=5 eom=1 bytes=01 01 FE 00 05 00 ...
//   t=1390 IN ep=0x82 len=64/64 done msg=DEV_DEP_MSG_IN tag=2 size=52 eom=1 bytes=02 02 FD 00 34 00 ...
//   t=6402 IN ep=0x82 len=0/64 timeout
//   t=6530 CTRL INITIATE_ABORT_BULK_IN type=0xA2 value=2 index=0x82 len=2/2 done bytes=01 02
//   t=6600 CLEAR_HALT ep=0x01 done
//
// t is microseconds since the device was opened; len is what moved, of
// what was asked; the outcome is done, short (an IN transfer that ended at
// a short packet), timeout, stall, gone, overflow or error. A USBTMC header
// at the start of a transfer is read out (msg, tag, size, eom); bytes are
// all of the transfer's, so that a recording can be played back
// (trace_reader.h reads it). Two lines before the first say what the
// device is:
//
//   # instrument-console wire trace: device opened; interface 0, Bulk-OUT 0x01, Bulk-IN 0x82, packets 512/512,
//     high speed, USB488, configuration 1, interrupt-IN 0x83/8
//   # device 1209:0001 manufacturer "..." product "..." serial "SIM0001"
//
// Where the trace is off, no such transport stands in the way. The trace
// never holds the session up: see trace_file.h.
#pragma once

#include "trace_file.h"
#include "usb_transport.h"

#include <chrono>
#include <memory>
#include <string>

// What the device says it is, for the trace's second line.
struct TracedDevice {
	std::uint16_t vendor = 0;
	std::uint16_t product = 0;
	std::string manufacturer;
	std::string productName;
	std::string serial;  // empty: none
};

class TracingTransport final : public UsbTransport {
public:
	// Traces to the file at `path`. Null: it cannot be opened (trace_file.h).
	static std::unique_ptr<TracingTransport> Open(UsbTransport &inner, const std::string &path,
	                                              const TracedDevice &device);
	TracingTransport(UsbTransport &inner, std::unique_ptr<TraceFile> file, const TracedDevice &device);
	~TracingTransport() override;
	TracingTransport(const TracingTransport &) = delete;
	TracingTransport &operator=(const TracingTransport &) = delete;

	UsbResult ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
	                    unsigned char *data, std::uint16_t length, unsigned timeoutMs) override;
	UsbResult BulkOut(const unsigned char *data, std::size_t length, unsigned timeoutMs) override;
	UsbResult BulkIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override;
	UsbStatus ClearHalt(Endpoint endpoint) override;
	UsbResult InterruptIn(unsigned char *data, std::size_t capacity, unsigned timeoutMs) override;
	UsbStatus ResetDevice() override;

	const UsbtmcInterface &Interface() const override { return inner_.Interface(); }

private:
	// Where a traced transfer went: IN transfers show the bytes received, a
	// Bulk-OUT transfer those offered; bulk transfers have their USBTMC
	// header read out.
	enum class Pipe { Control, BulkOut, BulkIn, Interrupt, None };
	void Line(const std::string &event, const UsbResult &result, std::size_t asked, const unsigned char *bytes,
	          Pipe pipe);
	void Line(const std::string &event, UsbStatus status);

	UsbTransport &inner_;
	std::unique_ptr<TraceFile> file_;
	std::chrono::steady_clock::time_point opened_;
};
