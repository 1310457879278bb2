/*
 * Checks the timeout and device texts against tables of inputs and expected results, then matches
 * filters built by DeviceFilterFrom against one fixed device. The texts are passed in directly, so
 * neither the environment nor an attached instrument affects the outcome.
 */
#include "library_settings.h"

#include <gtest/gtest.h>

namespace {

// The cases sit on both sides of each limit: 1 and 3600000 are taken, 0 and 3600001 give the
// default. "-5", " 300" and "12ms" are texts that strtoul alone would accept at least in part.
TEST(LibrarySettings, TransferTimeout)
{
	struct Case {
		const char *value;
		unsigned expected;
	};
	// 5000 stands for the build's default.
	const Case cases[] = {
	        {nullptr, 5000},      {"", 5000},     {"300", 300},      {"1", 1},
	        {"3600000", 3600000}, {"0", 5000},    {"3600001", 5000}, {"99999999999", 5000},
	        {"-5", 5000},         {"12ms", 5000}, {" 300", 5000},    {"1e3", 5000},
	};
	for (const Case &c : cases)
		EXPECT_EQ(TransferTimeoutFrom(c.value, 5000), c.expected) << (c.value == nullptr ? "unset" : c.value);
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
	};
	// Every field is compared for every kind, so a value left in a field that the kind does not
	// use would fail the case.
	for (const Case &c : cases) {
		const DeviceFilter filter = DeviceFilterFrom(c.value);
		// Streaming a null char pointer is undefined, so the unset case gets a name of its own.
		const char *what = c.value == nullptr ? "unset" : c.value;
		EXPECT_EQ(filter.kind, c.kind) << what;
		EXPECT_EQ(filter.vendor, c.vendor) << what;
		EXPECT_EQ(filter.product, c.product) << what;
		EXPECT_EQ(filter.serial, c.serial) << what;
		EXPECT_EQ(filter.portPath, c.portPath) << what;
	}
}

TEST(LibrarySettings, Matching)
{
	const DeviceIdentity device{"1-4.2", 0x1209, 0x0001, "SIM0002"};
	EXPECT_TRUE(Matches(DeviceFilterFrom(nullptr), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("SIM0002"), device));
	EXPECT_FALSE(Matches(DeviceFilterFrom("SIM0001"), device));
	EXPECT_TRUE(MatchesWithoutSerial(DeviceFilterFrom("SIM0001"), device));  // decided once it is read
	EXPECT_TRUE(Matches(DeviceFilterFrom("1209:0001"), device));
	EXPECT_FALSE(Matches(DeviceFilterFrom("1209:0002"), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("1209:0001:SIM0002"), device));
	EXPECT_FALSE(Matches(DeviceFilterFrom("1209:0001:SIM0001"), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("1-4.2"), device));
	// A port path has to match whole: "1-4" is not a prefix that takes in "1-4.2".
	EXPECT_FALSE(Matches(DeviceFilterFrom("1-4"), device));
}

}  // namespace
