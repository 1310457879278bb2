/*
 * Checks the device option parser and its help text from the caller's side. Most cases write a
 * command line as one string, which Parse splits into words and hands to ParseDeviceOptions
 * starting from a fresh ParsedDevices. The results are then read from the devices, the index of
 * the next word and the error text. The error texts are compared whole, so rewording a message in
 * the parser means changing it here too.
 */
#include "device_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Splitting at whitespace can't produce an empty word, so a case that needs one has to pass its
// word list to the parser directly.
std::vector<std::string> Words(const std::string &text)
{
	std::vector<std::string> words;
	std::stringstream stream(text);
	for (std::string word; stream >> word;)
		words.push_back(word);
	return words;
}

// The parser's bool is dropped here: a failure shows only in the error text, which the callers
// compare.
ParsedDevices Parse(const std::string &text, unsigned host = kOnLinux)
{
	ParsedDevices parsed;
	ParseDeviceOptions(Words(text), host, parsed);
	return parsed;
}

TEST(DeviceOptions, EachDeviceTakesTheOptionsAfterItUpToTheFirstWordThatIsNone)
{
	const ParsedDevices parsed = Parse("--device --personality clear-hangs --packet-size 64 --serial A "
	                                   "--device --lacks usb488,trigger --away -1 --stale-reply 4096 -- prog");
	ASSERT_EQ(parsed.error, "");
	ASSERT_EQ(parsed.devices.size(), 2u);
	// Counting from 0, the first device takes words 0 to 6 and the second 7 to 13, so parsing
	// stops on "--", word 14.
	EXPECT_EQ(parsed.next, 14u);
	EXPECT_EQ(parsed.devices[0].personality, Personality::ClearHangs);
	EXPECT_EQ(parsed.devices[0].packetSize, 64u);
	EXPECT_EQ(parsed.devices[0].serial, "A");
	// The second device gave no serial, so it has the default and not the first one's "A":
	// settings don't carry over between devices.
	EXPECT_EQ(parsed.devices[1].serial, "SIM0001");
	EXPECT_EQ(parsed.devices[1].lacks, UsbtmcDeviceModel::kLacksUsb488 | UsbtmcDeviceModel::kLacksTrigger);
	EXPECT_EQ(parsed.devices[1].awayMs, -1);
	EXPECT_EQ(parsed.devices[1].staleReply, 4096u);
}

TEST(DeviceOptions, AnEmptyValueIsAValue)
{
	ParsedDevices parsed;
	ASSERT_TRUE(ParseDeviceOptions({"--device", "--serial", "", "--serial-on-return", ""}, kOnLinux, parsed));
	EXPECT_EQ(parsed.devices[0].serial, "");
	EXPECT_EQ(parsed.devices[0].serialOnReturn, std::optional<std::string>(""));
}

TEST(DeviceOptions, AWrongOptionIsSaidAndNothingReadPastIt)
{
	const struct {
		const char *words;
		const char *error;
	} cases[] = {
	        {"--device --stale-reply x", "--stale-reply: \"x\" is not a whole number of 0 or more"},
	        {"--device --busy-ms 12ms", "--busy-ms: \"12ms\" is not a whole number of 0 or more"},
	        {"--device --away -2", "--away: \"-2\" is not a whole number of -1 or more"},
	        {"--device --srq-after 99999999999",
	         "--srq-after: \"99999999999\" is not a whole number of -1 or more"},
	        {"--device --packet-size 128", "--packet-size: a packet size is 64 or 512, not \"128\""},
	        {"--device --personality nope",
	         "--personality: no personality is called \"nope\" (instrument-sim --help lists them)"},
	        {"--device --lacks usb488,wings",
	         "--lacks: a device lacks usb488, ren, trigger, pulse or interrupt, not \"wings\""},
	        {"--device --notification-bytes 9",
	         "--notification-bytes: a notification takes 2 to 8 bytes, not \"9\""},
	        {"--device --node-mode 0999", "--node-mode: \"0999\" is not a mode in octal (0666)"},
	        {"--device --held-by me", "--held-by: it is held by usbtmc, nobody or another-program, not \"me\""},
	        {"--serial A --device", "--serial describes a device: put --device before it"},
	        {"--device --zlps", "--zlps needs a value (N)"},
	};
	for (const auto &one : cases) {
		const ParsedDevices parsed = Parse(one.words);
		EXPECT_EQ(parsed.error, one.error) << one.words;
	}
}

TEST(DeviceOptions, EachHostTakesItsOwnOptionsAndStopsAtTheOthers)
{
	EXPECT_EQ(Parse("--device --driver none", kOnWindows).devices[0].driver, DeviceOptions::Driver::None);
	// An option of the other host is no error: parsing stops on it, at word 1 just after
	// "--device", as it would on one of the program's own.
	EXPECT_EQ(Parse("--device --driver none", kOnLinux).next, 1u);
	EXPECT_EQ(Parse("--device --node-mode 0600", kOnLinux).devices[0].nodeMode, 0600u);
	EXPECT_EQ(Parse("--device --node-mode 0600", kOnWindows).next, 1u);
}

TEST(DeviceOptions, HelpNamesEveryOptionOfTheHostAndEveryPersonality)
{
	const std::string help = DeviceOptionsHelp(kOnLinux);
	// The space or line break after the name keeps "--serial" from being found inside
	// "--serial-on-return". Comparing with the host bit checks both ways: options of this host
	// must be listed, and the others must not.
	for (const DeviceOption &option : DeviceOptionTable())
		EXPECT_EQ(help.find(std::string("  ") + option.name + (option.value != nullptr ? " " : "\n")) !=
		                  std::string::npos,
		          (option.hosts & kOnLinux) != 0)
		        << option.name;
	for (const Personality personality : AllPersonalities()) {
		EXPECT_NE(help.find(std::string("  ") + PersonalityName(personality) + "\n      " +
		                    PersonalityDescription(personality)),
		          std::string::npos);
		// An empty description would let the search above pass on the name alone.
		EXPECT_STRNE(PersonalityDescription(personality), "");
	}
}

}  // namespace
