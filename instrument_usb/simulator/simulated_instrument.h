// A small, deterministic SCPI instrument: what the simulator library answers
// with. It understands
//
//   *IDN?  *RST  *CLS  *OPC  *OPC?  *ESR?  *STB?
//   *ESE <mask>  *ESE?  *SRE <mask>  *SRE?    IEEE 488.2 status reporting
//   :SYSTem:ERRor[:NEXT]?              oldest entry of the error queue
//   :CHANnel<1-4>:SCALe <volts/div>    and ?, 1E-3 to 1E+1, default 1
//   :TIMebase:SCALe <seconds/div>      and ?, 1E-9 to 5E+1, default 1E-3
//   :WAVeform:POINts <n>               and ?, 1 to kMaxWaveformPoints, default 1000
//   :WAVeform:DATA?                    #9<nine digits><samples>: an IEEE 488.2
//                                      definite-length block of 8-bit samples
//
// Several units may share a message, separated by ';'. Replies to the queries
// of one message are joined by ';' and end in a line feed. Errors go to a
// standard SCPI error queue and set the matching bit of the event status
// register.
//
// Status reporting is IEEE 488.2's: the status byte's ESB bit summarises
// the event status register through *ESE's mask, its MSS bit (0x40 in
// *STB?) the status byte through *SRE's. *ESE starts at 255, so that every
// event counts for ESB until a program says otherwise (its power-on status
// clear flag is false), and *SRE at 0. When a message leaves the status byte
// summarised through *SRE where it was not, the instrument requests
// service (TakeServiceRequest).
#pragma once

#include <InstrumentUsb.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace scpi {
struct Unit;
}
struct CommandEntry;

class SimulatedInstrument {
public:
	// A reply never exceeds what the console's buffer holds.
	static constexpr std::size_t kReplyCapacity = INSTRUMENT_USB_MAX_REPLY;
	// "#9" + nine digits + samples + line feed must fit in one reply.
	static constexpr long kMaxWaveformPoints = static_cast<long>(kReplyCapacity) - 2 - 9 - 1;
	static constexpr int kChannels = 4;
	static constexpr int kErrorQueueCapacity = 16;
	// Bytes of the status read (vendor request 9):
	//   0 status byte (*STB?), 1 event status register (not cleared),
	//   2 entries in the error queue, 3 status format version.
	static constexpr std::size_t kStatusBytes = 4;
	static constexpr unsigned char kStatusFormatVersion = 1;

	// `serial`: the serial number its identification (*IDN?) gives, as the
	// device it sits in says it in its descriptors.
	explicit SimulatedInstrument(const std::string &serial = "SIM0001");

	// A command message: parsed and executed; the replies of its queries wait
	// in the output queue.
	void Execute(std::string_view message);

	// A reply request. False (and error -420 queued) when no reply is waiting.
	bool RequestReply();

	// Hands over the requested reply. False when none was requested.
	bool TakeReply(unsigned char *data, std::size_t &length);

	// The transport dropped the rest of a reply it had taken, because a new
	// command came first: the query was interrupted (-410).
	void ReplyInterrupted();

	void ReadStatus(unsigned char (&status)[kStatusBytes]) const;

	// Whether the instrument has requested service since this was last
	// asked: the device around it sends the request to the host.
	bool TakeServiceRequest();

private:
	// The SCPI errors this instrument reports; their codes and texts are in
	// one table in the implementation.
	enum class ScpiError {
		SyntaxError,
		DataTypeError,
		ParameterNotAllowed,
		MissingParameter,
		UndefinedHeader,
		HeaderSuffixOutOfRange,
		DataOutOfRange,
		TooMuchData,
		QueueOverflow,
		QueryInterrupted,
		QueryUnterminated,
	};
	struct Error {
		int code;
		const char *text;
	};

	void Reset();
	void ExecuteUnit(const scpi::Unit &unit);
	const CommandEntry *Resolve(const scpi::Unit &unit, int &channel, double &number);
	bool RunCommon(const CommandEntry &entry);
	bool ApplySetting(const CommandEntry &entry, int channel, double number);
	bool AnswerSetting(const CommandEntry &entry, int channel);
	void PushError(ScpiError error);
	bool ServiceSummary() const;
	Error PopError();
	unsigned char StatusByte() const;

	bool Append(std::string_view text);
	void AppendReply(std::string_view text);
	void AppendNumber(double value);
	void AppendWaveform();

	double channelScale_[kChannels];
	double timebaseScale_;
	long waveformPoints_;

	std::string identity_;  // the *IDN? reply, without its line feed
	unsigned char eventStatus_;
	unsigned char eventStatusEnable_ = 0xFF;  // *ESE
	unsigned char serviceRequestEnable_ = 0;  // *SRE
	bool serviceSummary_ = false;  // as the last message left it
	bool serviceRequested_ = false;  // not yet taken
	Error errors_[kErrorQueueCapacity];
	int errorCount_ = 0;

	unsigned char output_[kReplyCapacity];
	std::size_t outputLength_ = 0;
	bool messageHasReply_ = false;  // a reply of the current message is in output_
	bool replyRequested_ = false;
};
