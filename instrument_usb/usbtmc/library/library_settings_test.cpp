/*
 * Checks SettingsFrom through tables of raw values, passing null for the variables a test does not
 * concern. Each row gives the setting expected and, where a value can be rejected, whether
 * `unused` must stay empty. The real environment is never read, so the results do not depend on
 * the shell that runs them.
 */
#include "library_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(LibrarySettings, TransferTimeout)
{
	struct Case {
		const char *value;
		unsigned expected;
		// True also for an absent or blank value: nothing was asked for, so nothing is reported.
		bool used;  // an unusable value is named among the unused
	};
	// The large values fail at different checks: 3600001 has seven digits and fails the range,
	// while 10000000 and 99999999999 are already too long to be converted.
	const Case cases[] = {
	        {nullptr, 5000, true},
	        {"", 5000, true},
	        {"300", 300, true},
	        {"1", 1, true},
	        {"3600000", 3600000, true},
	        {"0", 5000, false},
	        {"3600001", 5000, false},
	        {"99999999999", 5000, false},
	        {"-5", 5000, false},
	        {"60s", 5000, false},
	        {"1e3", 5000, false},
	        // The blanks cmd's "set NAME=VALUE & program" leaves are no part of it.
	        {" 30000", 30000, true},
	        {"30000 ", 30000, true},
	        {"\t300 \t", 300, true},
	        {"30 000", 5000, false},
	        {"  ", 5000, true},
	        {"10000000", 5000, false},
	};
	for (const Case &c : cases) {
		// A null pointer must not be streamed into the failure message as a C string, so the unset
		// case gets a label.
		const char *what = c.value == nullptr ? "unset" : c.value;
		const LibrarySettings settings = SettingsFrom(c.value, nullptr);
		EXPECT_EQ(settings.transferTimeoutMs, c.expected) << what;
		EXPECT_EQ(settings.unused.empty(), c.used) << what;
	}
	const std::vector<UnusedSetting> unused = SettingsFrom("60s", nullptr).unused;
	// ASSERT ends the test here if the count is wrong; going on would index an empty vector.
	ASSERT_EQ(unused.size(), 1u);
	EXPECT_EQ(unused[0].variable, "INSTRUMENT_USB_TIMEOUT_MS");
	EXPECT_EQ(unused[0].value, "60s");
	EXPECT_EQ(unused[0].reason, "not a whole number of milliseconds from 1 to 3600000; the timeout is 5000 ms");
}

TEST(LibrarySettings, DeviceFilter)
{
	using Kind = DeviceFilter::Kind;
	struct Case {
		const char *value;
		Kind kind;
		std::uint16_t vendor, product;
		const char *serial;
		const char *portPath;
	};
	// Text that fits no other form falls back to a serial number, which is why 12345:0001 and
	// "1-4." are accepted. In 1209:0001:SIM:2 only the first two colons separate; the rest, colon
	// included, is the serial number.
	const Case cases[] = {
	        {nullptr, Kind::Any, 0, 0, "", ""},
	        {"", Kind::Any, 0, 0, "", ""},
	        {"SIM0002", Kind::Serial, 0, 0, "SIM0002", ""},
	        {"1209:0001", Kind::VidPid, 0x1209, 0x0001, "", ""},
	        {"1209:1", Kind::VidPid, 0x1209, 0x0001, "", ""},
	        {"0aBc:FfFf", Kind::VidPid, 0x0ABC, 0xFFFF, "", ""},
	        {"1209:0001:SIM:2", Kind::VidPidSerial, 0x1209, 0x0001, "SIM:2", ""},
	        {"1-4.2", Kind::PortPath, 0, 0, "", "1-4.2"},
	        {"3-1", Kind::PortPath, 0, 0, "", "3-1"},
	        {"1-4.", Kind::Serial, 0, 0, "1-4.", ""},  // not a port path: a serial number
	        {"12345:0001", Kind::Serial, 0, 0, "12345:0001", ""},  // VID too long
	        {"MY-DEVICE", Kind::Serial, 0, 0, "MY-DEVICE", ""},
	        // Blanks around a value are dropped (cmd leaves one); inside, kept.
	        {"1-4.2 ", Kind::PortPath, 0, 0, "", "1-4.2"},
	        {" SIM0002\t", Kind::Serial, 0, 0, "SIM0002", ""},
	        {"MY DEVICE ", Kind::Serial, 0, 0, "MY DEVICE", ""},
	        {" ", Kind::Any, 0, 0, "", ""},
	};
	for (const Case &c : cases) {
		const LibrarySettings settings = SettingsFrom(nullptr, c.value);
		const DeviceFilter &filter = settings.device;
		const char *what = c.value == nullptr ? "unset" : c.value;
		EXPECT_EQ(filter.kind, c.kind) << what;
		EXPECT_EQ(filter.vendor, c.vendor) << what;
		EXPECT_EQ(filter.product, c.product) << what;
		EXPECT_EQ(filter.serial, c.serial) << what;
		EXPECT_EQ(filter.portPath, c.portPath) << what;
		// Unlike the timeout, a device value has no unusable form; one that matches nothing shows
		// up only when devices are looked for.
		EXPECT_TRUE(settings.unused.empty()) << what;  // every value names some device
	}
	EXPECT_EQ(SettingsFrom(nullptr, " 1-4.2 ").deviceText, "1-4.2");  // named back as it is used
}

TEST(LibrarySettings, ReasonLines)
{
	struct Case {
		const char *value;
		bool reasons;
		bool used;
	};
	// The match is exact and in lower case: OFF and 0 are reported as unused and leave the lines
	// on.
	const Case cases[] = {{nullptr, true, true}, {"", true, true},     {"on", true, true},
	                      {"off", false, true},  {"OFF", true, false}, {"0", true, false}};
	for (const Case &c : cases) {
		const char *what = c.value == nullptr ? "unset" : c.value;
		const LibrarySettings settings = SettingsFrom(nullptr, nullptr, nullptr, c.value);
		EXPECT_EQ(settings.reasons, c.reasons) << what;
		EXPECT_EQ(settings.unused.empty(), c.used) << what;
	}
}

}  // namespace
