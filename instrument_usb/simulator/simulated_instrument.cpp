/*
 * Simulates an instrument that takes SCPI messages as text and keeps one pending reply. Execute
 * drops an uncollected reply and passes each unit to Resolve, which finds and checks its row in
 * kCommands; RunCommon, ApplySetting and AnswerSetting are then tried in turn until one handles
 * it. Answers gather in a single buffer, joined by ';' and closed by a line feed, and are fetched
 * with RequestReply followed by TakeReply. Errors go to a queue and also set event register bits;
 * both feed the status byte together with the pending output, and service requests are derived
 * from that byte.
 */
#include "simulated_instrument.h"

#include "scpi_parser.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr char kIdentityBefore[] = "instrument-console project,Simulated Instrument,";
constexpr char kIdentityAfter[] = ",1.0";

// Event status register bits (IEEE 488.2).
constexpr unsigned char kEsrOperationComplete = 0x01;
constexpr unsigned char kEsrQueryError = 0x04;
constexpr unsigned char kEsrDeviceError = 0x08;
constexpr unsigned char kEsrExecutionError = 0x10;
constexpr unsigned char kEsrCommandError = 0x20;
constexpr unsigned char kEsrPowerOn = 0x80;

// Status byte bits (IEEE 488.2).
constexpr unsigned char kStbErrorAvailable = 0x04;
constexpr unsigned char kStbMessageAvailable = 0x10;
constexpr unsigned char kStbEventStatus = 0x20;
constexpr unsigned char kStbMasterSummary = 0x40;  // MSS in *STB?; RQS in a serial poll
constexpr long kMaxRegisterValue = 255;

constexpr char kReplySeparator = ';';
constexpr char kReplyTerminator = '\n';

constexpr double kDefaultChannelScale = 1.0;
constexpr double kMinChannelScale = 1e-3, kMaxChannelScale = 10.0;
constexpr double kDefaultTimebaseScale = 1e-3;
constexpr double kMinTimebaseScale = 1e-9, kMaxTimebaseScale = 50.0;
constexpr long kDefaultWaveformPoints = 1000;

// The waveform: a triangle of period kWavePeriod samples between kWaveLow
// and kWaveLow + kWavePeriod, in 8-bit samples.
constexpr long kWavePeriod = 200;
constexpr long kWaveLow = 28;

// The SCPI error queue's entries: standard codes and texts (SCPI-99 21.8).
struct ErrorEntry {
	// The negative number reported by the error query. Its hundreds also decide which event
	// register bit PushError sets.
	int code;
	const char *text;
};
constexpr ErrorEntry kNoError = {0, "No error"};
// Indexed by SimulatedInstrument::ScpiError, in its order.
constexpr ErrorEntry kErrors[] = {
        {-102, "Syntax error"},      {-104, "Data type error"},    {-108, "Parameter not allowed"},
        {-109, "Missing parameter"}, {-113, "Undefined header"},   {-114, "Header suffix out of range"},
        {-222, "Data out of range"}, {-223, "Too much data"},      {-350, "Queue overflow"},
        {-410, "Query INTERRUPTED"}, {-420, "Query UNTERMINATED"},
};

// A setting and its query are separate values, because kCommands lists their common pattern once
// for each form.
enum class Command {
	Identify,
	Reset,
	ClearStatus,
	OperationComplete,
	OperationCompleteQuery,
	EventStatusQuery,
	EventStatusEnable,
	EventStatusEnableQuery,
	ServiceRequestEnable,
	ServiceRequestEnableQuery,
	StatusByteQuery,
	ErrorQuery,
	ChannelScale,
	ChannelScaleQuery,
	TimebaseScale,
	TimebaseScaleQuery,
	WaveformPoints,
	WaveformPointsQuery,
	WaveformDataQuery,
};

}  // namespace

// Stands outside the unnamed namespace because the class's member functions name it in their
// signatures; a type of the same name inside would be a different one.
struct CommandEntry {
	const char *pattern;
	bool query;
	bool takesParameter;
	Command command;
};

namespace {

// Resolve takes the first row whose query flag and pattern both fit. A new row needs its Command
// handled in RunCommon, ApplySetting or AnswerSetting, since a command that all three decline does
// nothing and queues no error.
constexpr CommandEntry kCommands[] = {
        {"*IDN", true, false, Command::Identify},
        {"*RST", false, false, Command::Reset},
        {"*CLS", false, false, Command::ClearStatus},
        {"*OPC", false, false, Command::OperationComplete},
        {"*OPC", true, false, Command::OperationCompleteQuery},
        {"*ESR", true, false, Command::EventStatusQuery},
        {"*ESE", false, true, Command::EventStatusEnable},
        {"*ESE", true, false, Command::EventStatusEnableQuery},
        {"*SRE", false, true, Command::ServiceRequestEnable},
        {"*SRE", true, false, Command::ServiceRequestEnableQuery},
        {"*STB", true, false, Command::StatusByteQuery},
        {"SYSTem:ERRor[:NEXT]", true, false, Command::ErrorQuery},
        {"CHANnel#:SCALe", false, true, Command::ChannelScale},
        {"CHANnel#:SCALe", true, false, Command::ChannelScaleQuery},
        {"TIMebase:SCALe", false, true, Command::TimebaseScale},
        {"TIMebase:SCALe", true, false, Command::TimebaseScaleQuery},
        {"WAVeform:POINts", false, true, Command::WaveformPoints},
        {"WAVeform:POINts", true, false, Command::WaveformPointsQuery},
        {"WAVeform:DATA", true, false, Command::WaveformDataQuery},
};

// Decimal numeric program data (NR1, NR2 or NR3). Formatted the C way: the
// simulator never changes the locale.
bool ParseNumber(std::string_view text, double &value)
{
	// strtod needs a terminated string and the view has no terminator, so the text is copied.
	// Anything longer than 63 characters is refused.
	char buffer[64];
	if (text.empty() || text.size() >= sizeof buffer)
		return false;
	std::memcpy(buffer, text.data(), text.size());
	buffer[text.size()] = '\0';
	char *end = nullptr;
	value = std::strtod(buffer, &end);
	// The whole text has to be used up, so "0.5 V" is refused. The finite test rejects "inf",
	// "nan" and overflows such as 1e999.
	return end == buffer + text.size() && std::isfinite(value);
}

// Rises by 2 a sample for half a period and falls by 2 for the other half: index 0 gives 28, 50
// gives 128, 100 gives the peak of 228, 150 gives 128 and 200 starts again at 28. All values fit
// in a byte.
unsigned char WaveformSample(long index)
{
	const long phase = index % kWavePeriod;
	const long half = kWavePeriod / 2;
	const long level = phase < half ? 2 * phase : 2 * (kWavePeriod - phase);
	return static_cast<unsigned char>(kWaveLow + level);
}

}  // namespace

SimulatedInstrument::SimulatedInstrument(const std::string &serial)
        : identity_(kIdentityBefore + serial + kIdentityAfter), eventStatus_(kEsrPowerOn)
{
	Reset();
}

// Touches the settings only. The error queue, the event register, the enable masks and any answers
// already in the buffer stay as they are when *RST runs in the middle of a message.
void SimulatedInstrument::Reset()
{
	for (double &scale : channelScale_)
		scale = kDefaultChannelScale;
	timebaseScale_ = kDefaultTimebaseScale;
	waveformPoints_ = kDefaultWaveformPoints;
}

void SimulatedInstrument::Execute(std::string_view message)
{
	// A reply nobody collected counts as an interrupted query: the error is queued and the old
	// text is dropped before the new message runs.
	if (outputLength_ > 0)
		PushError(ScpiError::QueryInterrupted);
	outputLength_ = 0;
	messageHasReply_ = false;
	replyRequested_ = false;

	// A malformed unit queues its error and the loop goes on, so the units after it are still
	// executed.
	scpi::MessageReader reader(message);
	scpi::Unit unit;
	for (;;) {
		const scpi::ReadStatus status = reader.Next(unit);
		if (status == scpi::ReadStatus::End)
			break;
		if (status == scpi::ReadStatus::SyntaxError)
			PushError(ScpiError::SyntaxError);
		else
			ExecuteUnit(unit);
	}
	if (messageHasReply_)
		output_[outputLength_++] = kReplyTerminator;  // room is always kept for it
	const bool summary = ServiceSummary();
	// The request is raised when the summary is set now and was not in serviceSummary_, so a cause
	// that stays set, such as an unread error, does not ask again with every message.
	if (summary && !serviceSummary_)
		serviceRequested_ = true;
	serviceSummary_ = summary;
}

// True when at least one status bit that *SRE has enabled is set.
bool SimulatedInstrument::ServiceSummary() const
{
	return (StatusByte() & serviceRequestEnable_) != 0;
}

// Reading clears the request, so each one is reported once.
bool SimulatedInstrument::TakeServiceRequest()
{
	const bool requested = serviceRequested_;
	serviceRequested_ = false;
	return requested;
}

bool SimulatedInstrument::RequestReply()
{
	// Asking for a reply when there is none is an error of its own, and the request is not
	// recorded, so a later TakeReply fails too.
	if (outputLength_ == 0) {
		PushError(ScpiError::QueryUnterminated);
		return false;
	}
	replyRequested_ = true;
	return true;
}

// Succeeds only after RequestReply. The whole reply is copied without a capacity check, so `data`
// must have room for outputLength_ bytes. Output and request are then cleared, which means a reply
// can be fetched once. On failure `length` is left untouched.
bool SimulatedInstrument::TakeReply(unsigned char *data, std::size_t &length)
{
	if (!replyRequested_)
		return false;
	std::memcpy(data, output_, outputLength_);
	length = outputLength_;
	outputLength_ = 0;
	replyRequested_ = false;
	return true;
}

// Lets the caller record an interruption that it noticed itself; the output and the pending
// request are not changed.
void SimulatedInstrument::ReplyInterrupted()
{
	PushError(ScpiError::QueryInterrupted);
}

// A snapshot that changes nothing: unlike *ESR?, it leaves the event register as it was.
void SimulatedInstrument::ReadStatus(unsigned char (&status)[kStatusBytes]) const
{
	status[0] = StatusByte();
	status[1] = eventStatus_;
	status[2] = static_cast<unsigned char>(errorCount_);
	status[3] = kStatusFormatVersion;
}

// Computed afresh from the current state on each call. Bit 0x40 is not set here; *STB? adds it
// itself. An unread error together with pending output gives 0x04 + 0x10 = 20, provided no enabled
// event bit is set.
unsigned char SimulatedInstrument::StatusByte() const
{
	unsigned char stb = 0;
	if (errorCount_ > 0)
		stb |= kStbErrorAvailable;
	if (outputLength_ > 0)
		stb |= kStbMessageAvailable;
	if ((eventStatus_ & eventStatusEnable_) != 0)
		stb |= kStbEventStatus;
	return stb;
}

void SimulatedInstrument::PushError(ScpiError error)
{
	// Catches a table and an enumeration of different lengths. Their order is not checked and has
	// to be kept by hand.
	static_assert(std::size(kErrors) == static_cast<std::size_t>(ScpiError::QueryUnterminated) + 1);
	const ErrorEntry &entry = kErrors[static_cast<std::size_t>(error)];
	const int code = entry.code;
	// The code's hundreds choose the event bit: -113 sets 0x20, -222 sets 0x10, -350 would set
	// 0x08 and -410 sets 0x04. This comes before the capacity test, so the bit is set even when
	// the queue has no room for the entry.
	if (code <= -100 && code > -200)
		eventStatus_ |= kEsrCommandError;
	else if (code <= -200 && code > -300)
		eventStatus_ |= kEsrExecutionError;
	else if (code <= -300 && code > -400)
		eventStatus_ |= kEsrDeviceError;
	else if (code <= -400 && code > -500)
		eventStatus_ |= kEsrQueryError;
	if (errorCount_ == kErrorQueueCapacity) {
		// SCPI: a full queue keeps its oldest entries and says so last.
		const ErrorEntry &overflow = kErrors[static_cast<std::size_t>(ScpiError::QueueOverflow)];
		errors_[kErrorQueueCapacity - 1] = {overflow.code, overflow.text};
		return;
	}
	errors_[errorCount_++] = {entry.code, entry.text};
}

SimulatedInstrument::Error SimulatedInstrument::PopError()
{
	if (errorCount_ == 0)
		return {kNoError.code, kNoError.text};
	// Entry 0 is the oldest. The others move down one place, so PushError can go on appending at
	// errorCount_.
	const Error oldest = errors_[0];
	for (int i = 1; i < errorCount_; ++i)
		errors_[i - 1] = errors_[i];
	--errorCount_;
	return oldest;
}

// Appends raw bytes to the current reply, keeping room for its terminator.
bool SimulatedInstrument::Append(std::string_view text)
{
	// Equality is refused as well: with ten bytes left, nine is the longest text accepted. The
	// length therefore stays below the capacity while units are running, and the subtraction
	// cannot wrap.
	if (text.size() >= kReplyCapacity - outputLength_)
		return false;
	std::memcpy(output_ + outputLength_, text.data(), text.size());
	outputLength_ += text.size();
	return true;
}

// Appends one query's reply, after a ';' when it is not the message's first.
void SimulatedInstrument::AppendReply(std::string_view text)
{
	// The separator may fit where the text does not. Going back to the old length then removes the
	// ';' again, so the reply keeps its earlier answers intact.
	const std::size_t before = outputLength_;
	const bool separated = messageHasReply_;
	if ((separated && !Append(std::string_view(&kReplySeparator, 1))) || !Append(text)) {
		outputLength_ = before;
		PushError(ScpiError::TooMuchData);
		return;
	}
	messageHasReply_ = true;
}

// NR3, e.g. 1.000000E-03: two exponent digits at least, whatever the C
// library's printf does by default.
void SimulatedInstrument::AppendNumber(double value)
{
	char text[40];
	std::snprintf(text, sizeof text, "%.6E", value);
	char *exponent = std::strchr(text, 'E');
	if (exponent != nullptr) {
		char *digits = exponent + 2;  // past 'E' and its sign
		// A three-digit exponent such as E-003 loses its leading zero, while E+100 stays whole.
		// The move covers strlen(digits) bytes from one further on, so the terminator moves along.
		while (std::strlen(digits) > 2 && digits[0] == '0')
			std::memmove(digits, digits + 1, std::strlen(digits));
	}
	AppendReply(text);
}

void SimulatedInstrument::AppendWaveform()
{
	const auto points = static_cast<std::size_t>(waveformPoints_);
	char header[16];
	// The header of a definite-length block: '#', then the number of length digits, then the
	// length in nine digits. For 1000 points it is "#9000001000", eleven characters.
	std::snprintf(header, sizeof header, "#9%09lu", static_cast<unsigned long>(points));
	const std::size_t separator = messageHasReply_ ? 1 : 0;
	// Separator, header and samples are measured together before the first byte is written,
	// because the loop below stores samples without a check of its own. The comparison also
	// refuses equality, to leave the terminator its byte.
	if (separator + std::strlen(header) + points >= kReplyCapacity - outputLength_) {
		PushError(ScpiError::TooMuchData);
		return;
	}
	if (separator != 0)
		output_[outputLength_++] = kReplySeparator;
	Append(header);
	for (std::size_t i = 0; i < points; ++i)
		output_[outputLength_++] = WaveformSample(static_cast<long>(i));
	messageHasReply_ = true;
}

void SimulatedInstrument::ExecuteUnit(const scpi::Unit &unit)
{
	int channel = 1;
	double number = 0;
	const CommandEntry *entry = Resolve(unit, channel, number);
	// Each handler returns true when the command was its own, even if it only queued an error, and
	// that stops the chain.
	if (entry != nullptr && !RunCommon(*entry) && !ApplySetting(*entry, channel, number))
		AnswerSetting(*entry, channel);
}

// Finds the unit's command and checks its header suffix and parameter; null,
// with the error queued, when there is nothing to run.
const CommandEntry *SimulatedInstrument::Resolve(const scpi::Unit &unit, int &channel, double &number)
{
	const CommandEntry *entry = nullptr;
	int suffix = scpi::kNoSuffix;
	// MatchHeader resets the suffix on each call, so when no row fits it is kNoSuffix after the
	// loop.
	for (const CommandEntry &candidate : kCommands) {
		if (candidate.query == unit.header.query && scpi::MatchHeader(unit.header, candidate.pattern, suffix)) {
			entry = &candidate;
			break;
		}
	}
	ScpiError error;
	// A header without a number means channel 1. Commands that take no suffix get the same value
	// and so pass the range test below.
	channel = suffix == scpi::kNoSuffix ? 1 : suffix;
	// The order decides which error is reported, and only one is queued per unit: a setting with
	// both a missing parameter and a bad suffix reports the missing parameter. The number is
	// parsed last, once a parameter is known to be there.
	if (entry == nullptr)
		error = ScpiError::UndefinedHeader;
	else if (entry->takesParameter && unit.parameters.empty())
		error = ScpiError::MissingParameter;
	else if (!entry->takesParameter && !unit.parameters.empty())
		error = ScpiError::ParameterNotAllowed;
	else if (channel < 1 || channel > kChannels)
		error = ScpiError::HeaderSuffixOutOfRange;
	else if (entry->takesParameter && !ParseNumber(unit.parameters, number))
		error = ScpiError::DataTypeError;
	else
		return entry;
	PushError(error);
	return nullptr;
}

// The IEEE 488.2 common commands and the error queue; false for any other.
bool SimulatedInstrument::RunCommon(const CommandEntry &entry)
{
	char text[64];
	switch (entry.command) {
	case Command::Identify:
		AppendReply(identity_);
		return true;
	case Command::Reset:
		Reset();
		return true;
	case Command::ClearStatus:
		// Clears the events and the errors but leaves both enable masks and any answers earlier in
		// the message.
		eventStatus_ = 0;
		errorCount_ = 0;
		return true;
	case Command::OperationComplete:
		eventStatus_ |= kEsrOperationComplete;  // every command completes at once
		return true;
	case Command::OperationCompleteQuery:
		// Nothing is ever still running when a query is executed, so the answer is a constant.
		AppendReply("1");
		return true;
	case Command::EventStatusQuery:
		std::snprintf(text, sizeof text, "%d", eventStatus_);
		// The register is cleared before the answer is appended, so an error bit that AppendReply
		// sets for want of room is not wiped out.
		eventStatus_ = 0;  // reading the register clears it
		AppendReply(text);
		return true;
	case Command::EventStatusEnableQuery:
		std::snprintf(text, sizeof text, "%d", eventStatusEnable_);
		AppendReply(text);
		return true;
	case Command::ServiceRequestEnableQuery:
		std::snprintf(text, sizeof text, "%d", serviceRequestEnable_);
		AppendReply(text);
		return true;
	case Command::StatusByteQuery: {
		// Read before this answer is appended, so the answer does not count as pending output.
		// Earlier answers do: in "*OPC?;*STB?" the 0x10 bit is set.
		const unsigned char stb = StatusByte();
		std::snprintf(text, sizeof text, "%d",
		              stb | ((stb & serviceRequestEnable_) != 0 ? kStbMasterSummary : 0));
		AppendReply(text);
		return true;
	}
	case Command::ErrorQuery: {
		// The entry leaves the queue as it is read, so repeated queries walk from the oldest error
		// to "No error".
		const Error error = PopError();
		std::snprintf(text, sizeof text, "%d,\"%s\"", error.code, error.text);
		AppendReply(text);
		return true;
	}
	default:
		return false;
	}
}

// The settings' commands, each checked against its range; false for any
// other.
bool SimulatedInstrument::ApplySetting(const CommandEntry &entry, int channel, double number)
{
	switch (entry.command) {
	case Command::ChannelScale:
		// Both limits are allowed values. A number outside them queues an error and keeps the old
		// setting, and the command still counts as handled. Resolve has already limited the
		// channel to 1 to kChannels, so channel - 1 is a valid index.
		if (number < kMinChannelScale || number > kMaxChannelScale)
			PushError(ScpiError::DataOutOfRange);
		else
			channelScale_[channel - 1] = number;
		return true;
	case Command::TimebaseScale:
		if (number < kMinTimebaseScale || number > kMaxTimebaseScale)
			PushError(ScpiError::DataOutOfRange);
		else
			timebaseScale_ = number;
		return true;
	case Command::EventStatusEnable:
	case Command::ServiceRequestEnable: {
		// A register's value: 0 to 255, rounded as SCPI numeric data is. The
		// status byte's bit 6 is no cause of a service request: *SRE
		// ignores it.
		if (number < -0.5 || number >= static_cast<double>(kMaxRegisterValue) + 0.5) {
			PushError(ScpiError::DataOutOfRange);
			return true;
		}
		const auto value = static_cast<unsigned char>(std::lround(number));
		if (entry.command == Command::EventStatusEnable)
			eventStatusEnable_ = value;
		else
			serviceRequestEnable_ = static_cast<unsigned char>(value & ~kStbMasterSummary);
		return true;
	}
	// The bounds lie half a step outside the valid counts: 0.5 rounds up to 1, the smallest count,
	// and anything just under the upper bound rounds down to kMaxWaveformPoints.
	case Command::WaveformPoints:
		// Non-integer counts round to the nearest, as SCPI numeric data does.
		if (number < 0.5 || number >= static_cast<double>(kMaxWaveformPoints) + 0.5)
			PushError(ScpiError::DataOutOfRange);
		else
			waveformPoints_ = std::lround(number);
		return true;
	default:
		return false;
	}
}

// The settings' queries and the waveform; false for any other.
bool SimulatedInstrument::AnswerSetting(const CommandEntry &entry, int channel)
{
	char text[64];
	switch (entry.command) {
	case Command::ChannelScaleQuery:
		// Resolve checked the channel for queries as well, so the index is in range.
		AppendNumber(channelScale_[channel - 1]);
		return true;
	case Command::TimebaseScaleQuery:
		AppendNumber(timebaseScale_);
		return true;
	case Command::WaveformPointsQuery:
		std::snprintf(text, sizeof text, "%ld", waveformPoints_);
		AppendReply(text);
		return true;
	case Command::WaveformDataQuery:
		// The waveform writes its samples straight into the reply buffer instead of formatting
		// them in `text`.
		AppendWaveform();
		return true;
	default:
		return false;
	}
}
