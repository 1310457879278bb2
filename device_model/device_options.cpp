/*
 * Turns the words of a command line into descriptions of simulated instruments, and applies such a
 * description to a UsbtmcDeviceModel. The table kOptions drives both the parser and the help text:
 * a row gives an option's name, its placeholder, its help, the hosts that offer it and the setter
 * that stores it. A setter returns an empty string on success and otherwise the text of the error,
 * which ParseDeviceOptions prefixes with the option's name. Options go to the device begun by the
 * latest --device. Configure runs on a filled record and hands over only part of its fields.
 */
#include "device_options.h"

#include <charconv>
#include <limits>
#include <sstream>
#include <utility>

namespace {

// A whole word in `base`, within [low, high]; nullopt for anything else
// ("x", "12ms", "", a value out of range).
std::optional<long long> Number(const std::string &text, long long low, long long high, int base = 10)
{
	long long value = 0;
	const char *end = text.data() + text.size();
	// from_chars skips no blanks and takes no plus sign, and it reports a number too big for long
	// long as an error. It stops at the first character that is no digit, so "12ms" gives 12 with
	// `stop` before the "m", which the test of `stop` against `end` turns down.
	const auto [stop, error] = std::from_chars(text.data(), end, value, base);
	if (text.empty() || error != std::errc() || stop != end || value < low || value > high)
		return std::nullopt;
	return value;
}

std::string NotANumber(const std::string &text, const char *what)
{
	return "\"" + text + "\" is not " + what;
}

// Setters for the common shapes: a count, milliseconds, a text.
template <typename Field, Field DeviceOptions::*member, long long low, long long high>
std::string SetNumber(DeviceOptions &device, const std::string &value)
{
	// The bounds must fit Field, since the cast below checks nothing. The message depends on `low`
	// alone: with a low of -1, both "-2" and a number above `high` are called not "a whole number
	// of -1 or more".
	const std::optional<long long> number = Number(value, low, high);
	if (!number)
		return NotANumber(value, low < 0 ? "a whole number of -1 or more" : "a whole number of 0 or more");
	device.*member = static_cast<Field>(*number);
	return {};
}

// Takes any text, the empty one included, and so never fails.
template <std::string DeviceOptions::*member> std::string SetText(DeviceOptions &device, const std::string &value)
{
	device.*member = value;
	return {};
}

// The value is ignored: the rows that use this setter have a null placeholder, for which the
// parser passes an empty string.
template <bool DeviceOptions::*member> std::string SetFlag(DeviceOptions &device, const std::string &)
{
	device.*member = true;
	return {};
}

// The upper bound for int and unsigned fields alike, so that a value that passes Number survives
// the cast in SetNumber unchanged.
constexpr long long kMaxMs = std::numeric_limits<int>::max();
constexpr long long kMaxSize = std::numeric_limits<std::uint32_t>::max();

std::string SetPersonality(DeviceOptions &device, const std::string &value)
{
	const std::optional<Personality> personality = PersonalityByName(value);
	if (!personality)
		return "no personality is called \"" + value + "\" (instrument-sim --help lists them)";
	device.personality = *personality;
	return {};
}

std::string SetPacketSize(DeviceOptions &device, const std::string &value)
{
	// The range only serves the parsing; the test below narrows it to the two sizes, so "128" and
	// "64x" get the same message.
	const std::optional<long long> size = Number(value, 0, kMaxSize);
	if (!size || (*size != 64 && *size != 512))
		return "a packet size is 64 or 512, not \"" + value + "\"";
	device.packetSize = static_cast<std::size_t>(*size);
	return {};
}

std::string SetSerialOnReturn(DeviceOptions &device, const std::string &value)
{
	device.serialOnReturn = value;
	return {};
}

// The bits add up, within one list and over repeated options: "ren,pulse" sets two, and a later
// "trigger" adds a third. An empty value holds no word and changes nothing. In a list with an
// unknown word, the bits of the words before it are already set when the error is returned.
std::string SetLacks(DeviceOptions &device, const std::string &value)
{
	std::stringstream words(value);
	for (std::string what; std::getline(words, what, ',');) {
		const unsigned bit = UsbtmcDeviceModel::LackByName(what);
		if (bit == 0)
			return "a device lacks usb488, ren, trigger, pulse or interrupt, not \"" + what + "\"";
		device.lacks |= bit;
	}
	return {};
}

std::string SetNotificationBytes(DeviceOptions &device, const std::string &value)
{
	const std::optional<long long> bytes =
	        Number(value, 2, static_cast<long long>(UsbtmcDeviceModel::kInterruptInMaxPacket));
	if (!bytes)
		return "a notification takes 2 to 8 bytes, not \"" + value + "\"";
	device.notificationBytes = static_cast<std::size_t>(*bytes);
	return {};
}

// One of a few words, each naming a value of `Choice`; the error lists
// them: "<said> a, b or c, not "x"".
template <typename Choice, std::size_t Count>
std::string SetChoice(Choice &field, const std::string &value, const char *said,
                      const std::pair<const char *, Choice> (&words)[Count])
{
	// The list grows while the words are compared and is used only when none matches. For the
	// three words of SetHolder and the value "x", the error reads: it is held by usbtmc, nobody or
	// another-program, not "x".
	std::string listed;
	for (std::size_t i = 0; i < Count; ++i) {
		if (value == words[i].first) {
			field = words[i].second;
			return {};
		}
		listed += std::string(i == 0 ? "" : i + 1 == Count ? " or " : ", ") + words[i].first;
	}
	return std::string(said) + " " + listed + ", not \"" + value + "\"";
}

std::string SetHolder(DeviceOptions &device, const std::string &value)
{
	using Holder = DeviceOptions::Holder;
	static constexpr std::pair<const char *, Holder> kWords[] = {{"usbtmc", Holder::KernelDriver},
	                                                             {"nobody", Holder::Nobody},
	                                                             {"another-program", Holder::OtherProgram}};
	return SetChoice(device.holder, value, "it is held by", kWords);
}

std::string SetNodeMode(DeviceOptions &device, const std::string &value)
{
	// Read in base 8 with or without a leading zero: "666" and "0666" both give 438. "888" fails
	// at its first digit, and "1777" is above 0777, so set-id and sticky bits are refused.
	const std::optional<long long> mode = Number(value, 0, 0777, 8);
	if (!mode)
		return "\"" + value + "\" is not a mode in octal (0666)";
	device.nodeMode = static_cast<unsigned>(*mode);
	return {};
}

std::string SetDriver(DeviceOptions &device, const std::string &value)
{
	using Driver = DeviceOptions::Driver;
	static constexpr std::pair<const char *, Driver> kWords[] = {{"winusb", Driver::WinUsb},
	                                                             {"none", Driver::None},
	                                                             {"other", Driver::Other},
	                                                             {"composite-none", Driver::CompositeNone},
	                                                             {"denied", Driver::Denied}};
	return SetChoice(device.driver, value, "a driver is", kWords);
}

using O = DeviceOptions;

// The help lists the options in this order. A null placeholder marks an option that takes no
// value; with any other, the parser consumes the next word, so the placeholder is more than help
// text.
constexpr DeviceOption kOptions[] = {
        {"--personality", "NAME", "how it departs from the class text (below; default textbook)", kOnBoth,
         SetPersonality},
        {"--packet-size", "N", "bulk wMaxPacketSize: 512 (high speed, the default) or 64 (full speed)", kOnBoth,
         SetPacketSize},
        {"--serial", "TEXT", "its serial number (default SIM0001; empty: none)", kOnBoth, SetText<&O::serial>},
        {"--serial-on-return", "TEXT",
         "plugged back in as another instrument with this serial number (empty: none), on the same port", kOnLinux,
         SetSerialOnReturn},
        {"--port", "PATH", "its port path on bus 1 (default 1, 2, ... in order)", kOnLinux, SetText<&O::port>},
        {"--languages", "WHAT",
         "what string descriptor 0 lists: a LANGID in hex (its strings answer that alone), short (none) or stall",
         kOnBoth, SetText<&O::languages>},
        {"--lacks", "WHAT,...",
         "what it lacks: usb488 (a plain USBTMC interface), ren (REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT), "
         "trigger, pulse, interrupt (no interrupt-IN endpoint)",
         kOnBoth, SetLacks},
        {"--stall-on", "COMMAND", "this command (or TRIGGER, the USB488 message) stalls Bulk-OUT", kOnBoth,
         SetText<&O::stallOn>},
        {"--stale-reply", "SIZE", "a reply of SIZE bytes that an earlier program never read waits on Bulk-IN", kOnBoth,
         SetNumber<std::size_t, &O::staleReply, 0, kMaxSize>},
        {"--stall-next-read", nullptr, "its first Bulk-IN read stalls", kOnBoth, SetFlag<&O::stallNextRead>},
        {"--zlps", "N", "it ends N transfers that fill their last packet with a ZLP, then no more", kOnBoth,
         SetNumber<int, &O::zlps, -1, kMaxMs>},
        {"--srq-after", "MS", "it requests service (SRQ) this long after power-on (0: at once)", kOnBoth,
         SetNumber<int, &O::srqAfterMs, -1, kMaxMs>},
        {"--notification-bytes", "N", "each interrupt-IN notification padded with zeros to N bytes (2 to 8)", kOnBoth,
         SetNotificationBytes},
        {"--busy-ms", "MS", "how long a measurement keeps a busy-control-nak device busy (default 1000)", kOnBoth,
         SetNumber<unsigned, &O::busyMs, 0, kMaxMs>},
        {"--late-status-ms", "MS", "the answer to its first READ_STATUS_BYTE comes this long after the request",
         kOnBoth, SetNumber<unsigned, &O::lateStatusMs, 0, kMaxMs>},
        {"--held-by", "WHO",
         "who has the interface at start: usbtmc (the kernel driver, the default), nobody, "
         "or another-program",
         kOnLinux, SetHolder},
        {"--node-mode", "MODE", "the device node's permissions, in octal (default 0666)", kOnLinux, SetNodeMode},
        {"--driver", "WHICH",
         "the driver Windows bound: winusb (the default), none, other (its maker's), composite-none (WinUSB on "
         "none of its interfaces) or denied (another program has it open)",
         kOnWindows, SetDriver},
        {"--second-configuration", nullptr,
         "two configurations: the first, which Windows makes active, has a vendor interface alone", kOnWindows,
         SetFlag<&O::secondConfiguration>},
        {"--endpoints-not-found", nullptr, "every transfer and clear-halt says NOT_FOUND (libusb 1.0.26)", kOnWindows,
         SetFlag<&O::endpointsNotFound>},
        {"--cancelled-reads-report-nothing", nullptr, "a Bulk-IN read that times out reports 0 bytes", kOnWindows,
         SetFlag<&O::cancelledReadsReportNothing>},
        {"--unplug-on", "COMMAND", "unplugged right after it executes this command", kOnBoth, SetText<&O::unplugOn>},
        {"--unplug-during", "COMMAND", "unplugged while it takes this command", kOnBoth, SetText<&O::unplugDuring>},
        {"--unplug-after-bytes", "N", "unplugged once it has sent N bytes on Bulk-IN", kOnBoth,
         SetNumber<std::size_t, &O::unplugAfterBytes, 0, kMaxSize>},
        {"--away", "MS",
         "plugged back in, powered on afresh, this long after it was unplugged (-1: never; "
         "default 300)",
         kOnBoth, SetNumber<int, &O::awayMs, -1, kMaxMs>},
};

// An option that exists only for another host is not found, just like an unknown word. The pointer
// is into the static table and stays valid.
const DeviceOption *Find(const std::string &name, unsigned host)
{
	for (const DeviceOption &option : kOptions)
		if (name == option.name && (option.hosts & host) != 0)
			return &option;
	return nullptr;
}

}  // namespace

void DeviceOptions::Configure(UsbtmcDeviceModel &model) const
{
	model.stallOn = stallOn;
	model.languages = languages;
	model.lacks = lacks;
	model.notificationBytes = notificationBytes;
	model.busyMs = busyMs;
	model.lateStatusMs = lateStatusMs;
	model.boundaryZlpsLeft = zlps;
	model.stallNextBulkIn = stallNextRead;
	// These two calls act on the model rather than set a field, and come after the settings are
	// copied. A size of 0 queues nothing.
	if (staleReply > 0)
		model.QueueStaleTransfer(UsbtmcDeviceModel::kStaleReplyTag, staleReply);
	// Only a delay of 0 is acted on here; -1 and positive delays leave the model as it is.
	if (srqAfterMs == 0)
		model.RequestService();
}

// Holds the rows of all hosts; a caller that wants those of one must test `hosts` itself.
std::span<const DeviceOption> DeviceOptionTable()
{
	return kOptions;
}

// Starts at parsed.next and stops without an error at the first word that is neither --device nor
// an option of this host, leaving parsed.next on it. With --device --serial A --foo, next goes
// from 0 to 3 and the result is true. The caller can deal with that word, move next past it and
// call again: later options still go to the last device. An error already in `parsed` makes the
// result false.
bool ParseDeviceOptions(const std::vector<std::string> &words, unsigned host, ParsedDevices &parsed)
{
	std::size_t at = parsed.next;
	for (; at < words.size(); ++at) {
		const std::string &word = words[at];
		if (word == "--device") {
			parsed.devices.emplace_back();
			continue;
		}
		const DeviceOption *option = Find(word, host);
		if (option == nullptr)
			break;
		// Also keeps devices.back() below from being called on an empty vector.
		if (parsed.devices.empty()) {
			parsed.error = word + " describes a device: put --device before it";
			break;
		}
		std::string value;
		if (option->value != nullptr) {
			if (at + 1 >= words.size()) {
				parsed.error = word + " needs a value (" + option->value + ")";
				break;
			}
			// The next word is taken whatever it looks like: after --serial, even "--device" is
			// the serial number. Advancing `at` here keeps the loop from reading the value as an
			// option.
			value = words[++at];
		}
		const std::string error = option->set(parsed.devices.back(), value);
		if (!error.empty()) {
			parsed.error = word + ": " + error;
			break;
		}
	}
	// Reached on every way out of the loop. After an error from a setter that took a value, this
	// is the index of the value, not of the option.
	parsed.next = at;
	return parsed.error.empty();
}

std::string DeviceOptionsHelp(unsigned host)
{
	std::string text = "Each --device adds an instrument; the options after it describe it:\n";
	for (const DeviceOption &option : kOptions) {
		// The same host test as in Find, so the help shows just the options the parser accepts on
		// this host.
		if ((option.hosts & host) == 0)
			continue;
		std::string name = std::string("  ") + option.name;
		if (option.value != nullptr)
			name += std::string(" ") + option.value;
		text += name + "\n      " + option.help + "\n";
	}
	text += "\nPersonalities (--personality), each the way a family of real firmwares departs from "
	        "USBTMC:\n";
	// Personalities are listed for every host, without a filter.
	for (const Personality personality : AllPersonalities())
		text += std::string("  ") + PersonalityName(personality) + "\n      " +
		        PersonalityDescription(personality) + "\n";
	return text;
}
