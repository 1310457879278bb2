#include "device_choice.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceChoice, Matching)
{
	const DeviceIdentity device{"1-4.2", 0x1209, 0x0001, "SIM0002"};
	EXPECT_TRUE(Matches(DeviceFilterFrom(nullptr), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("SIM0002"), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("sim0002"), device));  // letters in either case
	EXPECT_FALSE(Matches(DeviceFilterFrom("SIM00021"), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("1209:0001:Sim0002"), device));
	EXPECT_FALSE(Matches(DeviceFilterFrom("SIM0001"), device));
	EXPECT_TRUE(MatchesWithoutSerial(DeviceFilterFrom("SIM0001"), device));  // decided once it is read
	EXPECT_TRUE(Matches(DeviceFilterFrom("1209:0001"), device));
	EXPECT_FALSE(Matches(DeviceFilterFrom("1209:0002"), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("1209:0001:SIM0002"), device));
	EXPECT_FALSE(Matches(DeviceFilterFrom("1209:0001:SIM0001"), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("1-4.2"), device));
	EXPECT_FALSE(Matches(DeviceFilterFrom("1-4"), device));
}

// What a session binds itself to, and what it then takes for its own
// instrument back: never another.
TEST(DeviceChoice, Binding)
{
	const DeviceIdentity opened{"1-1", 0x1209, 0x0001, "SIM0001"};
	const DeviceIdentity noSerial{"1-1", 0x1209, 0x0001, ""};
	struct Case {
		const char *what;
		DeviceFilter binding;
		DeviceIdentity back;
		bool taken;
	};
	const Case cases[] = {
	        // A serial number of its own: wherever it comes back.
	        {"unique, same port", BindingFor(opened, false, false), opened, true},
	        {"unique, other port", BindingFor(opened, false, false), {"1-3", 0x1209, 0x0001, "SIM0001"}, true},
	        {"unique, other serial", BindingFor(opened, false, false), {"1-1", 0x1209, 0x0001, "SIM0002"}, false},
	        {"unique, serial in other case",
	         BindingFor(opened, false, false),
	         {"1-1", 0x1209, 0x0001, "sim0001"},
	         false},
	        {"unique, other product", BindingFor(opened, false, false), {"1-1", 0x1209, 0x0002, "SIM0001"}, false},
	        // A twin attached at open, or a choice by port: its port too.
	        {"twin, same port", BindingFor(opened, true, false), opened, true},
	        {"twin, its twin's port", BindingFor(opened, true, false), {"1-2", 0x1209, 0x0001, "SIM0001"}, false},
	        {"chosen by port, other port",
	         BindingFor(opened, false, true),
	         {"1-2", 0x1209, 0x0001, "SIM0001"},
	         false},
	        {"chosen by port, another on it",
	         BindingFor(opened, false, true),
	         {"1-1", 0x1209, 0x0001, "SIM0002"},
	         false},
	        // No serial number: its port, its VID:PID, and still none.
	        {"no serial, same port", BindingFor(noSerial, false, false), noSerial, true},
	        {"no serial, other port", BindingFor(noSerial, false, false), {"1-2", 0x1209, 0x0001, ""}, false},
	        {"no serial, one with a serial", BindingFor(noSerial, false, false), opened, false},
	        {"no serial, other product", BindingFor(noSerial, false, false), {"1-1", 0x1209, 0x0002, ""}, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(Matches(c.binding, c.back), c.taken) << c.what;
}

}  // namespace
